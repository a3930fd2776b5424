import { CircleCheck, CircleX, Info, TriangleAlert, X } from 'lucide-preact';
import { useStore } from '../bridge/store';
import { removeToast, toastStore, VISIBLE_TOASTS, type Toast } from './toasts';
import { useT } from '../i18n';

const ICONS = { success: CircleCheck, error: CircleX, info: Info, warning: TriangleAlert } as const;

function ToastItem({ t }: { t: Toast }) {
  const tr = useT();
  const Icon = ICONS[t.type];
  return (
    <div class={`kv-toast kv-toast--${t.type}`} role={t.type === 'error' ? 'alert' : 'status'}>
      <Icon size={17} class="kv-toast__icon" aria-hidden="true" />
      <div class="kv-toast__message">
        {t.message}
        {t.count > 1 && (
          <span class="kv-toast__count" data-testid="toast-count">
            {' '}×{t.count}
          </span>
        )}
        {t.details && (
          <details class="kv-details">
            <summary>{tr('billiard.toast.details')}</summary>
            <span>{t.details}</span>
          </details>
        )}
      </div>
      <button type="button" class="kv-toast__close" aria-label={tr('action.closeNotice')} title={tr('action.closeNotice')} onClick={() => removeToast(t.id)}>
        <X size={13} aria-hidden="true" />
      </button>
      {/* Keyed by the count: a repeat starts the bar again with the time. */}
      {t.duration > 0 && <div key={t.count} class="kv-toast__bar" style={{ animationDuration: `${t.duration}ms` }} />}
    </div>
  );
}

export function ToastStack() {
  const list = useStore(toastStore);
  return (
    <div class="kv-toasts" aria-live="polite">
      {list.slice(-VISIBLE_TOASTS).map((t) => (
        <ToastItem key={t.id} t={t} />
      ))}
    </div>
  );
}
