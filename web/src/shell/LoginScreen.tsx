import { useEffect, useState } from 'preact/hooks';
import { bridge, BridgeError } from '../bridge';
import { Button, Card, Select, TextField } from '../controls';
import { LOCALES, useT } from '../i18n';
import { prefsStore, setLocale } from '../prefs';
import { useStore } from '../bridge';
import { AppIcon } from './AppIcon';
import { navigate } from './router';
import { UnsentDialog } from './UnsentDialog';

/** What a sign-in answers when the core holds it for the operator's word. */
type Held = { confirmSwitch?: { unsent?: number } } | null;

type Mode = 'login' | 'register' | 'verify';

/** The field each mode puts the cursor in when it shows. */
const FIRST_FIELD: Record<Mode, string> = {
  login: 'login-email',
  register: 'login-name',
  verify: 'login-code',
};

/**
 * Sign-in, a new account with its hall, and the e-mail code, on one screen; the core keeps the
 * account. The typed values are shared by the three modes, so switching keeps them.
 */
export function LoginScreen() {
  const t = useT();
  const locale = useStore(prefsStore).locale;
  const [mode, setMode] = useState<Mode>('login');
  const [name, setName] = useState('');
  const [businessName, setBusinessName] = useState('');
  // The hall's currency: the core's list (tenge first), asked when the form opens.
  const [currencies, setCurrencies] = useState<{ code: string; label: string }[]>([]);
  const [currency, setCurrency] = useState('KZT');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  // The core's one-line refusal: the service's own words, or the generic text already translated.
  const [error, setError] = useState<string | null>(null);
  // A sign-in to another hall that the core holds: this many unsent changes would go.
  const [held, setHeld] = useState<number | null>(null);

  useEffect(() => {
    document.getElementById(FIRST_FIELD[mode])?.focus();
  }, [mode]);

  useEffect(() => {
    if (mode !== 'register') return;
    let live = true;
    bridge()
      .call('auth.currencies', {})
      .then((list) => {
        if (!live || !Array.isArray(list)) return;
        const items = list.filter((c): c is { code: string; label: string } => typeof c?.code === 'string' && typeof c?.label === 'string');
        setCurrencies(items);
        if (items.length > 0 && !items.some((c) => c.code === currency)) setCurrency(items[0]!.code);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [mode, locale]);

  // The "@" test looks at the text as typed; what is sent is trimmed. Passwords are never trimmed.
  const valid =
    mode === 'login'
      ? email.includes('@') && password.length > 0
      : mode === 'register'
        ? name.trim().length >= 2 && email.includes('@') && password.length >= 8 && businessName.trim().length >= 2
        : code.trim().length > 0;

  const switchTo = (next: Mode) => {
    setMode(next);
    setError(null);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!valid || busy) return;
    setBusy(true);
    setError(null);
    const address = email.trim();
    try {
      let res: Held;
      if (mode === 'login') {
        res = (await bridge().call('auth.login', { email: address, password })) as Held;
      } else if (mode === 'register') {
        const reg = (await bridge().call('auth.register', {
          name: name.trim(),
          businessName: businessName.trim(),
          email: address,
          password,
          currency,
        })) as ({ verificationRequired?: boolean } & Held) | null;
        if (reg?.verificationRequired) {
          setMode('verify');
          return;
        }
        res = reg;
      } else {
        res = (await bridge().call('auth.verifyEmail', { email: address, code: code.trim(), password })) as Held;
      }
      if (res?.confirmSwitch) {
        setHeld(res.confirmSwitch.unsent ?? 0);
        return;
      }
      navigate('/', { replace: true });
    } catch (err) {
      const reached = err instanceof BridgeError && !err.unreachable;
      setError(reached ? err.message : t('auth.error.generic'));
    } finally {
      setBusy(false);
    }
  };

  const submitLabel = mode === 'login' ? t('auth.signIn') : mode === 'register' ? t('auth.signUp') : t('auth.verify');


  // The operator's word on the held sign-in; Cancel leaves the device as it was.
  const decide = async (proceed: boolean) => {
    setBusy(true);
    try {
      await bridge().call('auth.confirmSwitch', { proceed });
      setHeld(null);
      if (proceed) navigate('/', { replace: true });
    } catch (err) {
      setHeld(null);
      const reached = err instanceof BridgeError && !err.unreachable;
      setError(reached ? err.message : t('auth.error.generic'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="kv-login">
      <div class="kv-login__panel">
        <div class="kv-login__brand">
          <AppIcon size={56} />
          <h1 class="kv-login__title">{t('app.name')}</h1>
          <p class="kv-login__tagline">{t('app.tagline')}</p>
        </div>
        <Card class="kv-login__card">
          <form class="kv-login__form" onSubmit={submit} data-mode={mode}>
            {mode === 'register' && (
              <>
                <TextField id="login-name" size="lg" label={t('auth.name')} value={name} onValue={setName} autoComplete="name" />
                <TextField id="login-business" size="lg" label={t('auth.businessName')} value={businessName} onValue={setBusinessName} autoComplete="organization" />
                <Select
                  id="login-currency"
                  size="lg"
                  label={t('auth.currency')}
                  value={currency}
                  onValue={setCurrency}
                  options={(currencies.length > 0 ? currencies : [{ code: currency, label: currency }]).map((c) => ({ value: c.code, label: c.label }))}
                  data-testid="login-currency"
                />
              </>
            )}
            {mode !== 'verify' && (
              <>
                <TextField id="login-email" type="email" size="lg" label={t('auth.email')} value={email} onValue={setEmail} autoComplete="username" />
                <TextField
                  id="login-password"
                  type="password"
                  size="lg"
                  label={t('auth.password')}
                  value={password}
                  onValue={setPassword}
                  autoComplete={mode === 'register' ? 'new-password' : 'current-password'}
                  hint={mode === 'register' ? t('auth.passwordRule') : undefined}
                />
              </>
            )}
            {mode === 'verify' && (
              <TextField id="login-code" size="lg" inputMode="numeric" label={t('auth.code')} value={code} onValue={setCode} autoComplete="one-time-code" />
            )}
            {error && (
              <div class="kv-login__error" role="alert">
                {error}
              </div>
            )}
            <Button type="submit" size="lg" loading={busy} disabled={!valid}>
              {submitLabel}
            </Button>
            {mode === 'login' && (
              <Button type="button" variant="ghost" onClick={() => switchTo('register')}>
                {t('auth.noAccount')}
              </Button>
            )}
            {mode === 'register' && (
              <Button type="button" variant="ghost" onClick={() => switchTo('login')}>
                {t('auth.haveAccount')}
              </Button>
            )}
          </form>
        </Card>
        <label class="kv-login__language">
          <span>{t('settings.language')}</span>
          <select data-testid="login-language" value={locale} onChange={(e) => void setLocale((e.currentTarget as HTMLSelectElement).value)}>
            {LOCALES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      {held !== null && (
        <UnsentDialog
          titleKey="auth.switch.title"
          textKey="auth.switch.text"
          confirmKey="auth.switch.confirm"
          count={held}
          busy={busy}
          onCancel={() => void decide(false)}
          onConfirm={() => void decide(true)}
        />
      )}
    </div>
  );
}
