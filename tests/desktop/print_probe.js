// Run in the desktop window once the floor is drawn (the body of an async
// function). Opens the History tab, opens the first session's bill and
// presses its "Print", as an operator would; the window prints the receipt.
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
const bill = () => document.querySelector('[data-testid="history-bill-toggle"]');
let toggle = await until(bill, 20000);
// History has been seen, under load, to stay undrawn after its tab was
// chosen: once more through the tables, said in the report when it helped.
let again = false;
if (!toggle) {
  again = true;
  tabs[0].click();
  await until(() => tabs[0].getAttribute('aria-selected') === 'true', 5000);
  tabs[2].click();
  toggle = await until(bill, 40000);
}
if (!toggle) {
  const selected = tabs.map((t) => t.getAttribute('aria-selected'));
  const content = document.querySelector('.kv-history')?.textContent?.slice(0, 300) ?? '(no history view)';
  return { error: 'no bill to open', selected, content };
}
toggle.click();
const print = await until(() => document.querySelector('[data-testid="history-print"]'));
const receipt = await until(() => document.querySelector('[data-testid="receipt"]'));
if (!print || !receipt) return { error: 'no print button or receipt' };
const lines = document.querySelectorAll('[data-testid="history-bill-lines"] li').length;
print.click();
return { lines, receipt: receipt.textContent.slice(0, 200), clicked: true, again };
