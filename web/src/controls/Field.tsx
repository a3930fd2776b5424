import type { ComponentChildren } from 'preact';
import { ChevronDown } from 'lucide-preact';

/** A field's id defaults to its label in lower case with runs of blanks as hyphens. */
export function fieldId(label: string | undefined, given?: string): string | undefined {
  if (given) return given;
  return label ? label.toLowerCase().replace(/\s+/g, '-') : undefined;
}

interface FrameProps {
  id?: string;
  label?: string;
  error?: string;
  hint?: string;
  children: ComponentChildren;
}

function FieldFrame({ id, label, error, hint, children }: FrameProps) {
  return (
    <div class="kv-field">
      {label && (
        <label class="kv-field__label" for={id}>
          {label}
        </label>
      )}
      {children}
      {error ? <div class="kv-field__error">{error}</div> : hint ? <div class="kv-field__hint">{hint}</div> : null}
    </div>
  );
}

export interface TextFieldProps {
  id?: string;
  class?: string;
  autoComplete?: string;
  inputMode?: 'text' | 'decimal' | 'numeric' | 'email' | 'tel';
  disabled?: boolean;
  name?: string;
  label?: string;
  error?: string;
  hint?: string;
  leftIcon?: ComponentChildren;
  rightIcon?: ComponentChildren;
  size?: 'md' | 'lg';
  type?: 'text' | 'number' | 'password' | 'email' | 'date' | 'datetime-local' | 'time';
  value?: string;
  placeholder?: string;
  onValue?: (value: string) => void;
  /** The field is left (a form that saves each field as it is left). */
  onBlur?: () => void;
}

export function TextField({ label, error, hint, leftIcon, rightIcon, size = 'md', type = 'text', id, onValue, value, class: cls, ...rest }: TextFieldProps) {
  const fid = fieldId(label, id);
  return (
    <FieldFrame id={fid} label={label} error={error} hint={hint}>
      <div class="kv-input-wrap">
        {leftIcon && <span class="kv-input-addon kv-input-addon--left" aria-hidden="true">{leftIcon}</span>}
        <input
          {...(rest as Record<string, unknown>)}
          id={fid}
          type={type as 'text'}
          value={value}
          class={`kv-input kv-input--${size}${error ? ' kv-input--error' : ''}${leftIcon ? ' kv-input--with-left' : ''}${rightIcon ? ' kv-input--with-right' : ''}${cls ? ` ${cls}` : ''}`}
          aria-invalid={error ? true : undefined}
          onInput={(e) => onValue?.((e.currentTarget as HTMLInputElement).value)}
        />
        {rightIcon && <span class="kv-input-addon kv-input-addon--right" aria-hidden="true">{rightIcon}</span>}
      </div>
    </FieldFrame>
  );
}

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectProps {
  id?: string;
  class?: string;
  disabled?: boolean;
  label?: string;
  error?: string;
  options: SelectOption[];
  placeholder?: string;
  size?: 'md' | 'lg';
  value?: string;
  onValue?: (value: string) => void;
}

export function Select({ label, error, options, placeholder, size = 'md', id, value, onValue, class: cls, ...rest }: SelectProps) {
  const fid = fieldId(label, id);
  return (
    <FieldFrame id={fid} label={label} error={error}>
      <div class="kv-input-wrap">
        <select
          {...rest}
          id={fid}
          value={value}
          class={`kv-input kv-select kv-input--${size}${error ? ' kv-input--error' : ''}${cls ? ` ${cls}` : ''}`}
          aria-invalid={error ? true : undefined}
          onChange={(e) => onValue?.((e.currentTarget as HTMLSelectElement).value)}
        >
          {placeholder !== undefined && (
            <option value="" disabled>
              {placeholder}
            </option>
          )}
          {options.map((o) => (
            <option key={o.value} value={o.value} disabled={o.disabled}>
              {o.label}
            </option>
          ))}
        </select>
        <span class="kv-input-addon kv-input-addon--right" aria-hidden="true">
          <ChevronDown size={14} />
        </span>
      </div>
    </FieldFrame>
  );
}
