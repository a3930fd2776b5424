// Design tokens and the themes that assign them. Every colour, radius, shadow
// and font on screen comes from these variables.

export type ThemeName = 'clean';

export interface Theme {
  name: ThemeName;
  label: string;
  preview: [string, string, string];
  /** Stylesheet with the theme's web font, or none. */
  fontHref: string | null;
  tokens: Record<string, string>;
}

export const clean: Theme = {
  name: 'clean',
  label: 'Clean',
  preview: ['#ffffff', '#3b82f6', '#f1f5f9'],
  fontHref: null,
  tokens: {
    '--font-sans': '"Inter", -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif',
    '--primary': '#3b82f6',
    '--primary-subtle': '#eff6ff',
    '--primary-text': '#1e40af',
    '--bg-page': '#f1f5f9',
    '--bg-base': '#ffffff',
    '--bg-elevated': '#ffffff',
    '--bg-primary': '#ffffff',
    '--bg-subtle': '#f8fafc',
    '--bg-inset': '#f1f5f9',
    '--text-primary': '#0f172a',
    '--text-secondary': '#475569',
    '--text-tertiary': '#94a3b8',
    '--border-default': '#e2e8f0',
    '--border-subtle': '#f1f5f9',
    '--border-strong': '#94a3b8',
    '--border-focus': '#3b82f6',
    '--success': '#22c55e',
    '--success-subtle': '#f0fdf4',
    '--success-text': '#15803d',
    '--warning': '#f59e0b',
    '--warning-subtle': '#fffbeb',
    '--warning-text': '#b45309',
    '--error': '#ef4444',
    '--error-subtle': '#fef2f2',
    '--error-text': '#b91c1c',
    '--radius-sm': '4px',
    '--radius-md': '8px',
    '--radius-lg': '12px',
    '--radius-xl': '16px',
    '--shadow-sm': '0 1px 3px rgba(15,23,42,0.08),0 1px 2px rgba(15,23,42,0.04)',
    '--shadow-md': '0 4px 6px rgba(15,23,42,0.06),0 2px 4px rgba(15,23,42,0.04)',
    '--shadow-lg': '0 10px 15px rgba(15,23,42,0.08),0 4px 6px rgba(15,23,42,0.04)',
    '--card-bg': '#ffffff',
    '--card-border': '1px solid #e2e8f0',
    '--card-shadow': '0 1px 3px rgba(15,23,42,0.08)',
    '--card-radius': '12px',
    '--card-padding': '20px',
    '--header-bg': '#ffffff',
    '--btn-primary-bg': '#3b82f6',
    '--btn-primary-hover-bg': '#2563eb',
    '--btn-primary-text': '#ffffff',
    '--btn-primary-radius': '8px',
    '--btn-ghost-hover-bg': '#f1f5f9',
    '--input-bg': '#ffffff',
    '--input-border': '#e2e8f0',
    '--input-hover-border': '#94a3b8',
    '--input-focus-border': '#3b82f6',
    '--input-focus-ring': '0 0 0 3px rgba(59,130,246,0.15)',
    '--input-radius': '8px',
    '--input-text': '#0f172a',
    '--input-placeholder': '#94a3b8',
  },
};

export const themes: Theme[] = [clean];

export function themeByName(name: string | null | undefined): Theme {
  return themes.find((t) => t.name === name) ?? clean;
}

let loadedFontHref: string | null = null;

/** Sets the theme's tokens on the document root and loads its web font. */
export function applyTheme(name: string | null | undefined, doc: Document = document): Theme {
  const theme = themeByName(name);
  const root = doc.documentElement;
  for (const [token, value] of Object.entries(theme.tokens)) root.style.setProperty(token, value);
  root.setAttribute('data-theme', theme.name);
  if (theme.fontHref && theme.fontHref !== loadedFontHref) {
    doc.querySelector('link[data-kivora-font]')?.remove();
    const link = doc.createElement('link');
    link.rel = 'stylesheet';
    link.href = theme.fontHref;
    link.setAttribute('data-kivora-font', '1');
    doc.head.appendChild(link);
    loadedFontHref = theme.fontHref;
  }
  return theme;
}
