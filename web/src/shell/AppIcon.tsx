/** The application icon: a black ball with a white number plate on a blue gradient. */
export function AppIcon({ size = 24 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" class="kv-app-icon">
      <defs>
        <linearGradient id="kv-icon-bg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#60a5fa" />
          <stop offset="1" stop-color="#1d4ed8" />
        </linearGradient>
        <radialGradient id="kv-icon-ball" cx="0.35" cy="0.3" r="0.75">
          <stop offset="0" stop-color="#4b5563" />
          <stop offset="0.45" stop-color="#111827" />
          <stop offset="1" stop-color="#000000" />
        </radialGradient>
      </defs>
      <rect width="64" height="64" rx="14" fill="url(#kv-icon-bg)" />
      <circle cx="32" cy="33" r="21" fill="url(#kv-icon-ball)" />
      <circle cx="32" cy="31" r="9" fill="#ffffff" />
      <text x="32" y="35.5" text-anchor="middle" font-size="12" font-weight="700" font-family="Inter, sans-serif" fill="#111827">8</text>
      <ellipse cx="24" cy="21" rx="6" ry="3" fill="#ffffff" opacity="0.25" transform="rotate(-30 24 21)" />
    </svg>
  );
}
