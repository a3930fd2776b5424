import { useState } from 'preact/hooks';
import { bridge, BridgeError } from '../bridge';
import { Button, Card, TextField } from '../controls';
import { useT } from '../i18n';
import { AppIcon } from './AppIcon';
import { navigate } from './router';

/** Sign-in with e-mail and password; the core keeps the account. */
export function LoginScreen() {
  const t = useT();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  // The core's one-line refusal: the service's own words, or the generic text already translated.
  const [error, setError] = useState<string | null>(null);
  const valid = email.includes('@') && password.length > 0;

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!valid || busy) return;
    setBusy(true);
    setError(null);
    try {
      await bridge().call('auth.login', { email: email.trim(), password });
      navigate('/', { replace: true });
    } catch (err) {
      const reached = err instanceof BridgeError && !err.unreachable;
      setError(reached ? err.message : t('auth.error.generic'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="kv-login">
      <Card class="kv-login__card">
        <form class="kv-login__form" onSubmit={submit}>
          <div class="kv-login__brand">
            <AppIcon size={48} />
            <h1 class="kv-login__title">{t('app.name')}</h1>
            <p class="kv-login__tagline">{t('app.tagline')}</p>
          </div>
          <TextField id="login-email" type="email" size="lg" label={t('auth.email')} value={email} onValue={setEmail} autoComplete="username" />
          <TextField id="login-password" type="password" size="lg" label={t('auth.password')} value={password} onValue={setPassword} autoComplete="current-password" />
          {error && (
            <div class="kv-login__error" role="alert">
              {error}
            </div>
          )}
          <Button type="submit" size="lg" loading={busy} disabled={!valid}>
            {t('auth.signIn')}
          </Button>
        </form>
      </Card>
    </div>
  );
}
