import { AlertTriangle, CheckCircle2, CloudOff, RefreshCw } from 'lucide-preact';
import { appStore, useStore } from '../bridge';
import { useT } from '../i18n';
import { navigate } from './router';

/**
 * How synchronisation stands, at a glance in the floor's top bar: the core decides the one word
 * (refused, offline, waiting, synced); a press opens the settings, where the details are.
 */
export function SyncBadge() {
  const t = useT();
  const app = useStore(appStore);
  const sync = app?.sync;
  if (!sync) return null;
  const pending = sync.pendingCount;
  let text: string;
  let icon;
  switch (sync.summary) {
    case 'refused':
      text = t('sync.state.refused', { count: sync.refusedCount });
      icon = <AlertTriangle size={14} aria-hidden="true" />;
      break;
    case 'offline':
      text = pending > 0 ? `${t('sync.state.offline')} · ${t('sync.state.waiting', { count: pending })}` : t('sync.state.offline');
      icon = <CloudOff size={14} aria-hidden="true" />;
      break;
    case 'waiting':
      text = pending > 0 ? t('sync.state.waiting', { count: pending }) : t('sync.state.sending');
      icon = <RefreshCw size={14} aria-hidden="true" />;
      break;
    default:
      text = t('sync.state.synced');
      icon = <CheckCircle2 size={14} aria-hidden="true" />;
  }
  return (
    <button
      type="button"
      class={`kv-sync-badge kv-sync-badge--${sync.summary}`}
      data-testid="sync-badge"
      data-state={sync.summary}
      title={`${t('settings.sync')}: ${text}`}
      onClick={() => navigate('/settings')}
    >
      {icon}
      <span class="kv-sync-badge__text">{text}</span>
    </button>
  );
}
