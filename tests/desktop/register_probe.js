// Run in the desktop window once the page has loaded (the body of an async
// function), on a device that has never signed in: registers a new hall on
// the sign-in screen as an operator would (register mode, name, hall, e-mail,
// password, submit) and answers once the screen has gone. The floor that
// follows is reported by the window itself ("[desktop] floor drawn").
const HALL = { name: 'Aidar', business: 'One PC Hall', email: 'owner@one-pc.test', password: 'long enough secret' };
const until = async (find, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) {
    const found = find();
    if (found || Date.now() > end) return found;
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }
};
// As typing does: the field's own value setter, then the input event.
const type = (input, text) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const form = await until(() => document.querySelector('form.kv-login__form[data-mode="login"]'));
if (!form) return { error: 'no sign-in screen' };
form.querySelector('button[type="button"]').click();
const registering = await until(() => document.querySelector('form.kv-login__form[data-mode="register"]'));
if (!registering) return { error: 'no register mode' };
type(document.querySelector('#login-name'), HALL.name);
type(document.querySelector('#login-business'), HALL.business);
type(document.querySelector('#login-email'), HALL.email);
type(document.querySelector('#login-password'), HALL.password);
const submit = await until(() => {
  const b = registering.querySelector('button[type="submit"]');
  return b && !b.disabled ? b : null;
}, 10000);
if (!submit) return { error: 'the register button stays disabled' };
submit.click();
const gone = await until(() => !document.querySelector('form.kv-login__form'));
const alert = document.querySelector('.kv-login__error');
return { registered: Boolean(gone), email: HALL.email, password: HALL.password, alert: alert ? alert.textContent : null };
