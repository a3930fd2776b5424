import { useEffect, useRef, useState } from 'preact/hooks';
import { coreNow } from '../bridge/clock';
import { useT } from '../i18n';
import { MoneyText } from '../i18n/Money';
import { countdown, elapsedText, parseInstant } from './timer';

export interface TimerDisplayProps {
  startedAt: string;
  scheduledEndAt: string | null;
  /** The running estimate's money text, as the core published it for this session (null: none). */
  estimate: string | null;
  /** While paused, the pause's start: the clock stands there. */
  pausedAt?: string | null;
  /** Called once per display when the scheduled end is reached. */
  onExpired?: () => void;
}

/** The live figures of a playing card; only this redraws every second. */
export function TimerDisplay({ startedAt, scheduledEndAt, pausedAt = null, estimate, onExpired }: TimerDisplayProps) {
  const t = useT();
  // Counted on the core's clock, toward the core's instants.
  const [ticking, setNow] = useState(() => coreNow());
  // A paused clock stands at the pause's start.
  const now = parseInstant(pausedAt) ?? ticking;
  const announced = useRef(false);
  const expiredCallback = useRef(onExpired);
  expiredCallback.current = onExpired;

  useEffect(() => {
    // A new start or end (an extension) re-arms the expiry call.
    announced.current = false;
    setNow(coreNow());
    const id = setInterval(() => setNow(coreNow()), 1000);
    return () => clearInterval(id);
  }, [startedAt, scheduledEndAt, pausedAt]);

  const endMs = parseInstant(scheduledEndAt);
  const cd = endMs !== null ? countdown(now, endMs) : null;

  useEffect(() => {
    // Runs after the redraw that first shows no time left.
    if (cd?.expired && !announced.current) {
      announced.current = true;
      expiredCallback.current?.();
    }
  });

  if (cd) {
    return (
      <div class={`kv-timer kv-timer--${cd.tone}`} data-testid="timer">
        <div class="kv-timer__main">{cd.text}</div>
        <div class={`kv-timer__sub${cd.expired ? ' kv-timer__sub--expired' : ''}`}>
          {pausedAt ? t('billiard.timer.paused') : cd.expired ? t('billiard.timer.expired') : t('billiard.timer.remaining')}
        </div>
        {estimate !== null && (
          <div class="kv-timer__estimate">
            <MoneyText text={estimate} />
          </div>
        )}
      </div>
    );
  }
  const startedMs = parseInstant(startedAt) ?? now;
  return (
    <div class="kv-timer kv-timer--normal" data-testid="timer">
      <div class="kv-timer__main">{elapsedText(now, startedMs)}</div>
      <div class="kv-timer__sub">{pausedAt ? t('billiard.timer.paused') : t('billiard.timer.unlimited')}</div>
      {estimate !== null && <div class="kv-timer__estimate kv-timer__estimate--running">
          ≈ <MoneyText text={estimate} />
        </div>}
    </div>
  );
}
