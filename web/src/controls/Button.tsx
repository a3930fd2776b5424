import type { ButtonHTMLAttributes, ComponentChildren } from 'preact';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'outline';
export type ButtonSize = 'sm' | 'md' | 'lg';

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'size' | 'icon' | 'loading' | 'type' | 'disabled'> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  leftIcon?: ComponentChildren;
  rightIcon?: ComponentChildren;
  loading?: boolean;
  disabled?: boolean;
  /** Shown on hover and used as the accessible name of icon-only buttons. */
  tooltip?: string;
  /** While disabled (not busy): why, shown on hover and read out with the button. */
  disabledReason?: string;
  type?: 'button' | 'submit';
  grow?: boolean;
  children?: ComponentChildren;
}

export function Button({
  variant = 'primary',
  size = 'md',
  leftIcon,
  rightIcon,
  loading = false,
  disabled = false,
  tooltip,
  disabledReason,
  type = 'button',
  grow = false,
  children,
  class: cls,
  onClick,
  ...rest
}: ButtonProps) {
  const off = disabled || loading;
  const why = disabled && !loading && disabledReason ? disabledReason : undefined;
  const hasLabel = children !== undefined && children !== null && children !== false && children !== '';
  return (
    <button
      {...rest}
      type={type}
      class={`kv-btn kv-btn--${variant} kv-btn--${size}${grow ? ' kv-btn--grow' : ''}${hasLabel ? '' : ' kv-btn--icon'}${cls ? ` ${cls}` : ''}`}
      disabled={off}
      aria-busy={loading || undefined}
      title={why ?? tooltip}
      aria-description={why}
      aria-label={!hasLabel && tooltip ? tooltip : rest['aria-label']}
      onClick={off ? undefined : onClick}
    >
      {loading ? <span class="kv-btn__ring" role="status" /> : leftIcon}
      {hasLabel && <span class="kv-btn__label">{children}</span>}
      {!loading && rightIcon}
    </button>
  );
}
