// Run in the main page by tests/desktop/killed_program.sh: starts the local AI
// server and prints the answer as one console line "kw-killed <json>".
(async () => {
  const api = window.__KESTRELWAY__;
  let answer;
  try {
    answer = { ok: await api.invoke('start_server') };
  } catch (error) {
    answer = { error: String(error) };
  }
  console.log(`kw-killed ${JSON.stringify(answer)}`);
})();
