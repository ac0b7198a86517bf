// Stands in for the window's web channel in a plain browser: answers the
// page's calls from `window.fakeCore`, which a test can read and change.
// Answers come later, as the channel's do. The layout tests and the page's
// benchmarks (bench/app) both use it.
(() => {
  const core = {
    ports: [],
    progress: {},
    dialogAnswer: null,
    calls: [],
    listeners: [],
    emit(event, payload) {
      for (const l of core.listeners.filter((l) => l.event === event)) {
        deliver({ event, listener: l.id, payload });
      }
    },
  };
  window.fakeCore = core;
  let handler = () => {};
  const deliver = (message) => setTimeout(() => handler(JSON.stringify(message)), 0);

  function answer(command, args) {
    switch (command) {
      case "get_serial_ports":
        return core.ports;
      case "get_progress":
        return core.progress[args.port] ?? 0;
      case "clear_progress":
        return true;
      case "start_upgrade":
      case "stop_upgrade":
      case "opener:open_url":
      case "log:log":
      case "event:unlisten":
        return null;
      case "dialog:open":
        return core.dialogAnswer;
      case "event:listen": {
        const id = core.listeners.length + 1;
        core.listeners.push({ id, event: args.event });
        return id;
      }
      default:
        throw new Error("unknown command " + command);
    }
  }

  const bridge = {
    message: { connect: (h) => (handler = h) },
    post(text) {
      const { id, command, args } = JSON.parse(text);
      core.calls.push({ command, args });
      try {
        deliver({ id, ok: true, value: answer(command, args) });
      } catch (e) {
        deliver({ id, ok: false, error: String(e.message) });
      }
    },
  };
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, ready) {
    setTimeout(() => ready({ objects: { bridge } }), 0);
  };
})();
