import type { ComponentChildren } from 'preact';
import { Button, type ButtonVariant } from './Button';

export function Card({ children, padding = true, class: cls }: { children: ComponentChildren; padding?: boolean; class?: string }) {
  return <div class={`kv-card${padding ? '' : ' kv-card--flush'}${cls ? ` ${cls}` : ''}`}>{children}</div>;
}

export function SectionHeading({ title, description, action }: { title: string; description?: string; action?: ComponentChildren }) {
  return (
    <div class="kv-section-heading">
      <div>
        <div class="kv-section-heading__title">{title}</div>
        {description && <div class="kv-section-heading__desc">{description}</div>}
      </div>
      {action && <div class="kv-section-heading__action">{action}</div>}
    </div>
  );
}

export function Spinner({ size = 'md' }: { size?: 'sm' | 'md' | 'lg' }) {
  return <span class={`kv-spinner kv-spinner--${size}`} role="status" aria-live="polite" />;
}

export interface PageAction {
  label: string;
  variant?: ButtonVariant;
  icon?: ComponentChildren;
  disabled?: boolean;
  onClick: () => void;
}

export function PageFrame({ title, description, actions = [], children, header }: {
  title: string;
  description?: string;
  actions?: PageAction[];
  /** Content at the top of the scrolling area, before the children. */
  header?: ComponentChildren;
  children: ComponentChildren;
}) {
  // The title row stays put; only the content below it scrolls.
  return (
    <div class="kv-page">
      <div class="kv-page__header">
        <div class="kv-page__titles">
          <h1 class="kv-page__title">{title}</h1>
          {description && <div class="kv-page__desc">{description}</div>}
        </div>
        {actions.length > 0 && (
          <div class="kv-page__actions">
            {actions.map((a) => (
              <Button
                key={a.label}
                size="sm"
                variant={a.variant ?? 'primary'}
                leftIcon={a.icon}
                disabled={a.disabled}
                tooltip={a.label}
                onClick={a.onClick}
                class={a.variant === 'ghost' && a.icon ? 'kv-page__action--collapsible' : undefined}
              >
                {a.label}
              </Button>
            ))}
          </div>
        )}
      </div>
      <div class="kv-page__scroll">
        <div class="kv-page__content">
          {header}
          {children}
        </div>
      </div>
    </div>
  );
}
