// The client's page-side API, as the fake service's pages reach it through the eval channel.
// One place to follow the shell's global script API object (window.__PANE__).

// Calls a command through the command bridge from `page`; resolves with its JSON result or
// rejects with an error whose `.value` is the rejection value.
export function invoke(page, command, args = {}) {
  return page.run(
    (cmd, a) => {
      const api = window.__PANE__;
      const fn = api?.core?.invoke ?? api?.invoke;
      if (typeof fn !== 'function') throw new Error('no __PANE__ invoke function in this page');
      return fn(cmd, a);
    },
    command,
    args,
  );
}

// Calls a command from `page` and reports how it settled, without throwing:
// {status: 'resolved', value} | {status: 'rejected', value} | {status: 'timeout'} after `ms`.
export function settle(page, command, args = {}, ms = 4000) {
  return page.service.evaluate(
    page.id,
    (cmd, a, limit) => {
      const api = window.__PANE__;
      const fn = api?.core?.invoke ?? api?.invoke;
      if (typeof fn !== 'function') throw new Error('no __PANE__ invoke function in this page');
      const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
      return Promise.race([
        Promise.resolve(fn(cmd, a)).then(
          (value) => ({ status: 'resolved', value: clone(value) }),
          (value) => ({ status: 'rejected', value: value instanceof Error ? { name: value.name, message: value.message } : clone(value) }),
        ),
        new Promise((resolve) => setTimeout(() => resolve({ status: 'timeout' }), limit)),
      ]);
    },
    [command, args, ms],
    { timeout: ms + 10000 },
  );
}
