import { useState } from 'preact/hooks';
import { bridge } from '../bridge';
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
  const [failed, setFailed] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setFailed(false);
    try {
      await bridge().call('auth.login', { email: email.trim(), password });
      navigate('/', { replace: true });
    } catch {
      setFailed(true);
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
          <TextField id="login-email" type="email" size="lg" label={t('auth.email')} value={email} onValue={setEmail} autoComplete="email" />
          <TextField id="login-password" type="password" size="lg" label={t('auth.password')} value={password} onValue={setPassword} autoComplete="current-password" />
          {failed && (
            <div class="kv-login__error" role="alert">
              {t('auth.error.generic')}
            </div>
          )}
          <Button type="submit" size="lg" loading={busy} disabled={!email.trim() || !password}>
            {t('auth.signIn')}
          </Button>
        </form>
      </Card>
    </div>
  );
}
