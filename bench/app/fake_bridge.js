// Stands in for the window's web channel when the built page runs in a plain browser, so that
// the page does there the same work as in the application: an empty port list to every poll,
// a listener id, and null to everything else. Answers come later, as the channel's do.
(() => {
  let handler = () => {};
  let listeners = 0;
  const answer = (command) => {
    if (command === 'get_serial_ports') return [];
    if (command === 'get_progress') return 0;
    if (command === 'clear_progress') return false;
    if (command === 'event:listen') return ++listeners;
    return null;
  };
  const bridge = {
    message: { connect: (h) => (handler = h) },
    post(text) {
      const { id, command } = JSON.parse(text);
      const reply = JSON.stringify({ id, ok: true, value: answer(command) });
      setTimeout(() => handler(reply), 0);
    },
  };
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function QWebChannel(transport, ready) {
    setTimeout(() => ready({ objects: { bridge } }), 0);
  };
})();
