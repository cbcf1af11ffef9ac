window.appRan = true;
window.violations = [];
document.addEventListener('securitypolicyviolation', (event) => window.violations.push(event.violatedDirective));

const show = (id, text) => { document.getElementById(id).textContent = text; };

// Asks the engine at `engine` until it answers (it may still be starting), the way the studio's page does.
window.probeEngine = async (engine) => {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    try {
      const answer = await fetch(engine + '/api/');
      const body = await answer.json();
      show('engine', JSON.stringify(body));
      return { status: answer.status, body };
    } catch (error) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  show('engine', 'no answer');
  return { status: 0 };
};

window.showChecks = async () => {
  const log = await window.__KELVO_SHELL__.invoke('engine_log_path', {});
  show('log', log);
  show('inline', window.inlineRan ? 'ran' : 'blocked by the policy');
  return log;
};

// Calls the engine as the studio's page does: with the launch's token from the bridge in the header, or,
// for an address a page element loads, in the query.
window.callEngine = async (engine, path, how) => {
  const token = window.__KELVO_SHELL__.engine_token();
  const headers = how === 'header' ? { 'X-Kelvo-Token': token } : {};
  const address = how === 'query' ? `${engine}${path}?token=${encodeURIComponent(token)}` : engine + path;
  const answer = await fetch(address, { headers });
  return { status: answer.status, body: await answer.text() };
};
