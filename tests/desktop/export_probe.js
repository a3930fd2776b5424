// Run in the desktop window once the floor is drawn (the body of an async
// function). Opens the History tab as an operator would, waits for the
// whole history's count and presses "Export CSV"; the save dialog that
// follows is answered by the test from outside, on the keyboard.
const until = async (find, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) {
    const found = find();
    if (found || Date.now() > end) return found;
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }
};
const tabs = await until(() => {
  const all = [...document.querySelectorAll('[role="tab"]')];
  return all.length >= 3 ? all : null;
});
if (!tabs) return { error: 'no tabs' };
tabs[2].click();
const exportButton = () => {
  const b = document.querySelector('.kv-history__export');
  return b && !b.disabled ? b : null;
};
let button = await until(exportButton, 20000);
// History has been seen, under load, to stay undrawn after its tab was
// chosen: once more through the tables, said in the report when it helped.
let again = false;
if (!button) {
  again = true;
  tabs[0].click();
  await until(() => tabs[0].getAttribute('aria-selected') === 'true', 5000);
  tabs[2].click();
  button = await until(exportButton, 40000);
}
if (!button) {
  // What the window showed instead, for the test's report.
  const selected = tabs.map((t) => t.getAttribute('aria-selected'));
  const content = document.querySelector('.kv-history')?.textContent?.slice(0, 300) ?? '(no history view)';
  return { error: 'no export button', selected, content };
}
const count = document.querySelector('[data-testid="history-count"]')?.textContent ?? '';
const rows = document.querySelectorAll('.kv-table tbody tr').length;
button.click();
return { count, rows, clicked: true, again };
