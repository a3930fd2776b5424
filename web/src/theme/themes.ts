// Design tokens and the themes that assign them. Every colour, radius, shadow
// and font on screen comes from these variables; base.css holds the clean
// values (and the three info colours and the mono stack, the same in every theme)
// for the moment before a theme is applied.
import nunitoHref from './fonts/nunito.css?url';
import spaceGroteskHref from './fonts/space-grotesk.css?url';
import outfitHref from './fonts/outfit.css?url';

export type ThemeName = 'clean' | 'dark' | 'soft' | 'bold' | 'glass';

type Tokens = Record<string, string>;

export interface Theme {
  name: ThemeName;
  /** The same in every language. */
  label: string;
  preview: [string, string, string];
  /** Stylesheet with the theme's web font (built into the application), or none. */
  fontHref: string | null;
  tokens: Tokens;
}

const cleanTokens: Tokens = {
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
};

const darkTokens: Tokens = {
  '--font-sans': '"Inter", -apple-system, sans-serif',
  '--primary': '#60a5fa',
  '--primary-subtle': 'rgba(96,165,250,0.12)',
  '--primary-text': '#93c5fd',
  '--bg-page': '#0a0a0a',
  '--bg-base': '#141414',
  '--bg-elevated': '#1e1e1e',
  '--bg-primary': '#1e1e1e',
  '--bg-subtle': '#1a1a1a',
  '--bg-inset': '#0f0f0f',
  '--text-primary': '#f1f5f9',
  '--text-secondary': '#94a3b8',
  '--text-tertiary': '#475569',
  '--border-default': '#2a2a2a',
  '--border-subtle': '#1e1e1e',
  '--border-strong': '#404040',
  '--border-focus': '#60a5fa',
  '--success': '#4ade80',
  '--success-subtle': 'rgba(74,222,128,0.1)',
  '--success-text': '#86efac',
  '--warning': '#fbbf24',
  '--warning-subtle': 'rgba(251,191,36,0.1)',
  '--warning-text': '#fde68a',
  '--error': '#f87171',
  '--error-subtle': 'rgba(248,113,113,0.1)',
  '--error-text': '#fca5a5',
  '--radius-sm': '4px',
  '--radius-md': '8px',
  '--radius-lg': '12px',
  '--radius-xl': '16px',
  '--shadow-sm': '0 1px 3px rgba(0,0,0,0.4)',
  '--shadow-md': '0 4px 6px rgba(0,0,0,0.4)',
  '--shadow-lg': '0 10px 15px rgba(0,0,0,0.5)',
  '--card-bg': '#141414',
  '--card-border': '1px solid #2a2a2a',
  '--card-shadow': '0 1px 3px rgba(0,0,0,0.4)',
  '--card-radius': '12px',
  '--card-padding': '20px',
  '--header-bg': '#141414',
  '--btn-primary-bg': '#3b82f6',
  '--btn-primary-hover-bg': '#2563eb',
  '--btn-primary-text': '#ffffff',
  '--btn-primary-radius': '8px',
  '--btn-ghost-hover-bg': '#1e1e1e',
  '--input-bg': '#0f0f0f',
  '--input-border': '#2a2a2a',
  '--input-hover-border': '#404040',
  '--input-focus-border': '#60a5fa',
  '--input-focus-ring': '0 0 0 3px rgba(96,165,250,0.15)',
  '--input-radius': '8px',
  '--input-text': '#f1f5f9',
  '--input-placeholder': '#475569',
};

const softTokens: Tokens = {
  '--font-sans': '"Nunito", -apple-system, sans-serif',
  '--primary': '#f472b6',
  '--primary-subtle': '#fdf2f8',
  '--primary-text': '#9d174d',
  '--bg-page': '#fef6f0',
  '--bg-base': '#fffbf7',
  '--bg-elevated': '#ffffff',
  '--bg-primary': '#ffffff',
  '--bg-subtle': '#fef2eb',
  '--bg-inset': '#fde8d8',
  '--text-primary': '#3d1c28',
  '--text-secondary': '#7c3a50',
  '--text-tertiary': '#b07a8e',
  '--border-default': '#f9cdd8',
  '--border-subtle': '#fde8d8',
  '--border-strong': '#f0a0b8',
  '--border-focus': '#f472b6',
  '--success': '#34d399',
  '--success-subtle': '#ecfdf5',
  '--success-text': '#065f46',
  '--warning': '#fbbf24',
  '--warning-subtle': '#fff8e1',
  '--warning-text': '#92400e',
  '--error': '#f87171',
  '--error-subtle': '#fff5f5',
  '--error-text': '#991b1b',
  '--radius-sm': '10px',
  '--radius-md': '16px',
  '--radius-lg': '20px',
  '--radius-xl': '28px',
  '--shadow-sm': '0 4px 12px rgba(244,114,182,0.12)',
  '--shadow-md': '0 8px 24px rgba(244,114,182,0.16)',
  '--shadow-lg': '0 16px 40px rgba(244,114,182,0.18)',
  '--card-bg': '#ffffff',
  '--card-border': 'none',
  '--card-shadow': '0 8px 28px rgba(244,114,182,0.14)',
  '--card-radius': '20px',
  '--card-padding': '24px',
  '--header-bg': '#fffbf7',
  '--btn-primary-bg': '#f472b6',
  '--btn-primary-hover-bg': '#ec4899',
  '--btn-primary-text': '#ffffff',
  '--btn-primary-radius': '14px',
  '--btn-ghost-hover-bg': '#fdf2f8',
  '--input-bg': '#ffffff',
  '--input-border': '#f9cdd8',
  '--input-hover-border': '#f0a0b8',
  '--input-focus-border': '#f472b6',
  '--input-focus-ring': '0 0 0 4px rgba(244,114,182,0.15)',
  '--input-radius': '14px',
  '--input-text': '#3d1c28',
  '--input-placeholder': '#d4a8b8',
};

const boldTokens: Tokens = {
  '--font-sans': '"Space Grotesk", -apple-system, sans-serif',
  '--primary': '#fbbf24',
  '--primary-subtle': '#fffbeb',
  '--primary-text': '#78350f',
  '--bg-page': '#f5f5f5',
  '--bg-base': '#ffffff',
  '--bg-elevated': '#ffffff',
  '--bg-primary': '#ffffff',
  '--bg-subtle': '#f0f0f0',
  '--bg-inset': '#e8e8e8',
  '--text-primary': '#000000',
  '--text-secondary': '#404040',
  '--text-tertiary': '#808080',
  '--border-default': '#000000',
  '--border-subtle': '#e0e0e0',
  '--border-strong': '#000000',
  '--border-focus': '#fbbf24',
  '--success': '#16a34a',
  '--success-subtle': '#f0fdf4',
  '--success-text': '#14532d',
  '--warning': '#fbbf24',
  '--warning-subtle': '#fffbeb',
  '--warning-text': '#78350f',
  '--error': '#dc2626',
  '--error-subtle': '#fff1f2',
  '--error-text': '#7f1d1d',
  '--radius-sm': '0px',
  '--radius-md': '2px',
  '--radius-lg': '2px',
  '--radius-xl': '4px',
  '--shadow-sm': '3px 3px 0px #000000',
  '--shadow-md': '4px 4px 0px #000000',
  '--shadow-lg': '6px 6px 0px #000000',
  '--card-bg': '#ffffff',
  '--card-border': '2px solid #000000',
  '--card-shadow': '4px 4px 0px #000000',
  '--card-radius': '2px',
  '--card-padding': '16px',
  '--header-bg': '#ffffff',
  '--btn-primary-bg': '#fbbf24',
  '--btn-primary-hover-bg': '#f59e0b',
  '--btn-primary-text': '#000000',
  '--btn-primary-radius': '2px',
  '--btn-ghost-hover-bg': '#f0f0f0',
  '--input-bg': '#ffffff',
  '--input-border': '#000000',
  '--input-hover-border': '#000000',
  '--input-focus-border': '#fbbf24',
  '--input-focus-ring': '0 0 0 3px rgba(251,191,36,0.3)',
  '--input-radius': '2px',
  '--input-text': '#000000',
  '--input-placeholder': '#808080',
};

const glassTokens: Tokens = {
  '--font-sans': '"Outfit", -apple-system, sans-serif',
  '--primary': '#818cf8',
  '--primary-subtle': 'rgba(129,140,248,0.15)',
  '--primary-text': '#c7d2fe',
  '--bg-page': 'transparent',
  '--bg-base': 'rgba(255,255,255,0.06)',
  '--bg-elevated': 'rgba(255,255,255,0.10)',
  '--bg-primary': 'rgba(30,27,75,0.85)',
  '--bg-subtle': 'rgba(255,255,255,0.04)',
  '--bg-inset': 'rgba(0,0,0,0.2)',
  '--text-primary': 'rgba(255,255,255,0.95)',
  '--text-secondary': 'rgba(255,255,255,0.6)',
  '--text-tertiary': 'rgba(255,255,255,0.35)',
  '--border-default': 'rgba(255,255,255,0.12)',
  '--border-subtle': 'rgba(255,255,255,0.06)',
  '--border-strong': 'rgba(255,255,255,0.25)',
  '--border-focus': '#818cf8',
  '--success': '#34d399',
  '--success-subtle': 'rgba(52,211,153,0.12)',
  '--success-text': '#6ee7b7',
  '--warning': '#fbbf24',
  '--warning-subtle': 'rgba(251,191,36,0.12)',
  '--warning-text': '#fde68a',
  '--error': '#f87171',
  '--error-subtle': 'rgba(248,113,113,0.12)',
  '--error-text': '#fca5a5',
  '--radius-sm': '8px',
  '--radius-md': '12px',
  '--radius-lg': '16px',
  '--radius-xl': '20px',
  '--shadow-sm': '0 4px 16px rgba(0,0,0,0.25)',
  '--shadow-md': '0 8px 32px rgba(0,0,0,0.3)',
  '--shadow-lg': '0 16px 48px rgba(0,0,0,0.35)',
  '--card-bg': 'rgba(255,255,255,0.07)',
  '--card-border': '1px solid rgba(255,255,255,0.12)',
  '--card-shadow': '0 8px 32px rgba(0,0,0,0.3),inset 0 1px 0 rgba(255,255,255,0.1)',
  '--card-radius': '16px',
  '--card-padding': '20px',
  '--header-bg': 'rgba(255,255,255,0.05)',
  '--btn-primary-bg': '#6366f1',
  '--btn-primary-hover-bg': '#4f46e5',
  '--btn-primary-text': '#ffffff',
  '--btn-primary-radius': '10px',
  '--btn-ghost-hover-bg': 'rgba(255,255,255,0.08)',
  '--input-bg': 'rgba(0,0,0,0.25)',
  '--input-border': 'rgba(255,255,255,0.12)',
  '--input-hover-border': 'rgba(255,255,255,0.25)',
  '--input-focus-border': '#818cf8',
  '--input-focus-ring': '0 0 0 3px rgba(129,140,248,0.2)',
  '--input-radius': '10px',
  '--input-text': 'rgba(255,255,255,0.9)',
  '--input-placeholder': 'rgba(255,255,255,0.3)',
};
export const themes: Theme[] = [
  { name: 'clean', label: 'Clean', preview: ['#ffffff', '#3b82f6', '#f1f5f9'], fontHref: null, tokens: cleanTokens },
  { name: 'dark', label: 'Dark', preview: ['#0f0f0f', '#60a5fa', '#1e1e1e'], fontHref: null, tokens: darkTokens },
  { name: 'soft', label: 'Soft', preview: ['#fef9f5', '#f472b6', '#fce7f3'], fontHref: nunitoHref, tokens: softTokens },
  { name: 'bold', label: 'Bold', preview: ['#ffffff', '#fbbf24', '#000000'], fontHref: spaceGroteskHref, tokens: boldTokens },
  {
    name: 'glass',
    label: 'Glass',
    preview: ['#1e1b4b', '#818cf8', 'rgba(255,255,255,0.1)'],
    fontHref: outfitHref,
    tokens: glassTokens,
  },
];

export const clean: Theme = themes[0];

/** The theme of that name; an unknown name (an older stored preference) is clean. */
export function themeByName(name: string | null | undefined): Theme {
  return themes.find((t) => t.name === name) ?? clean;
}

let loadedFontHref: string | null = null;

/**
 * Sets the theme's tokens on the document root, marks the root with its name and loads its web
 * font. A theme without a font of its own leaves the last font stylesheet in place: its own font
 * stack does not name that family, so it is simply unused.
 */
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
