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
