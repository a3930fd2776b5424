// Run in the desktop window once the floor is drawn (the body of an async
// function). Asks the host's bridge for things the window may not do, checks
// the bridge still works, tries the network and an outside link, and reads
// and leaves a mark in the page's storage so that the next start can show
// that the storage survived.
const bridge = window.__kivoraDesktop;
const send = async (msg) => JSON.parse(await bridge.send(JSON.stringify(msg)));
const refused = await send({
  id: 'probe-1',
  cmd: 'plugin:sql|execute',
  args: { db: 'sqlite:kivora.db', query: 'DROP TABLE billiard_tables', values: [] },
});
const unbound = await send({ id: 'probe-2', cmd: 'billiard_toggle_light', args: { driver: 'mqtt', config: '{}' } });
const hello = await send({ id: 'probe-3', cmd: 'app.hello', args: {} });
const ports = await send({ id: 'probe-4', cmd: 'billiard_list_serial_ports', args: {} });
const previousMark = localStorage.getItem('kivora-desktop-probe');
localStorage.setItem('kivora-desktop-probe', 'kept');
let fetched = 'blocked';
try {
  await fetch('http://127.0.0.1:__PORT__/probe', { mode: 'no-cors' });
  fetched = 'reached';
} catch {
  /* blocked before it left the window */
}
// A link that would open a new window is cancelled in the page and handed to
// the system (which has no handler for it here); the page stays where it is.
const link = document.createElement('a');
link.href = 'tel:+77001234567';
link.target = '_blank';
document.body.appendChild(link);
const delivered = link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
link.remove();
return {
  opener: delivered ? 'not cancelled' : 'cancelled',
  refused: refused.ok === false ? refused.error : 'ran',
  unbound: unbound.ok === false ? unbound.error : 'ran',
  dbReady: hello.ok === true && hello.result.dbReady === true,
  lightAvailable: hello.ok === true && hello.result.lightAvailable === true,
  ports: ports.ok === true && Array.isArray(ports.result),
  location: window.location.href,
  previousMark,
  fetched,
};
