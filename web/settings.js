// The local-access settings of this computer: device id and run policy, app access on or off,
// Accessibility trust, pause and resume, per-app policies and the never list. The shell sends no
// events, so the page asks for the status at start and whenever it comes back into view.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const api = window.velmora;
  const controls = () =>
    document.querySelectorAll("#settings input, #settings select, #settings button");

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  // What the user can do about a file the shell could not write, by the system's error number.
  const SAVE_HINTS = {
    1: "velmora may not write there: check the owner and permissions of that folder (ls -ld).",
    2: "A folder on that path is missing and could not be made.",
    13: "velmora may not write there: check the owner and permissions of that folder (ls -ld).",
    20: "A file stands where a folder should be on that path: move that file away.",
    28: "The disk is full: free some space.",
    30: "That disk is mounted read-only.",
    122: "Your disk quota is used up: free some space.",
  };

  // A failed save names the file and the system's reason; say what to do, and that the change
  // holds only until velmora quits.
  function explain(text) {
    const os = /could not write .*\(os error (\d+)\)$/.exec(text);
    if (!os) return text;
    const hint = SAVE_HINTS[Number(os[1])] || "Check that the folder exists and can be written.";
    return text + ". " + hint + " Then try again: until it is saved, the change holds only until velmora quits.";
  }

  function showMessage(text, isError) {
    const el = $("message");
    el.textContent = text || "";
    el.classList.toggle("error", !!isError);
  }

  function setState(el, on, onText, offText) {
    el.textContent = on ? onText : offText;
    el.classList.toggle("state-on", on);
    el.classList.toggle("state-off", !on);
  }

  function renderExec(status) {
    $("device-id").textContent = status.deviceId;
    $("exec-policy").value = status.policy;
  }

  function policySelect(bundleId, policy) {
    const select = document.createElement("select");
    select.dataset.bundleId = bundleId;
    select.setAttribute("aria-label", "Policy for " + bundleId);
    const choices = [["ask", "Ask"], ["never", "Never"]];
    if (policy === "always") choices.push(["always", "Always"]);
    for (const [value, label] of choices) {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = label;
      select.append(option);
    }
    select.value = policy;
    return select;
  }

  function renderApp(status) {
    $("app-enabled").checked = !!status.enabled;
    setState($("app-trusted"), !!status.trusted, "Granted", "Not granted");
    $("trust-hint").hidden = !!status.trusted;
    setState($("app-paused"), !status.paused, "Running", "Paused by the stop shortcut");
    $("app-resume").hidden = !status.paused;
    $("combo-note").hidden = !(status.enabled && status.execAlways && !status.comboConfirmed);

    const rows = $("app-list");
    rows.replaceChildren();
    for (const app of status.apps || []) {
      const tr = document.createElement("tr");
      const name = document.createElement("td");
      const code = document.createElement("code");
      code.textContent = app.bundleId;
      name.append(code);
      const policy = document.createElement("td");
      policy.append(policySelect(app.bundleId, app.policy));
      tr.append(name, policy);
      rows.append(tr);
    }
    $("app-list-empty").hidden = (status.apps || []).length > 0;

    renderNeverList(status.denyList || []);
  }

  const byName = (a, b) => a.localeCompare(b, "en", { sensitivity: "base" }) || (a < b ? -1 : a > b ? 1 : 0);

  function idList(ids) {
    const ul = document.createElement("ul");
    ul.className = "deny";
    for (const id of ids) {
      const li = document.createElement("li");
      li.textContent = id;
      ul.append(li);
    }
    return ul;
  }

  // The never list as this computer reads it: the Linux apps first, under the headings of the
  // rules (never-groups.js), each heading's ids sorted; then the macOS ids, which no app here
  // reports, folded away under their own heading.
  function renderNeverList(ids) {
    const box = $("deny-list");
    box.replaceChildren();
    const present = new Set(ids);
    const shown = new Set();
    for (const group of window.velmoraNeverGroups || []) {
      const mine = group.ids.filter((id) => present.has(id) && !shown.has(id)).sort(byName);
      if (mine.length === 0) continue;
      for (const id of mine) shown.add(id);
      const heading = document.createElement("h3");
      heading.className = "deny-group";
      heading.textContent = group.title;
      box.append(heading, idList(mine));
    }
    const rest = [...new Set(ids.filter((id) => !shown.has(id)))].sort(byName);
    if (rest.length === 0) return;
    const mac = document.createElement("details");
    mac.id = "deny-mac";
    mac.className = "deny-mac";
    const summary = document.createElement("summary");
    summary.textContent = "macOS apps (" + rest.length + ")";
    mac.append(summary, idList(rest));
    box.append(mac);
  }

  async function refresh() {
    const [exec, app] = await Promise.all([api.localExecStatus(), api.localAppStatus()]);
    renderExec(exec);
    renderApp(app);
  }

  // One change at a time; the controls are off while the shell works (it may be showing a dialog).
  let busy = false;
  async function change(action) {
    if (busy) return;
    busy = true;
    for (const el of controls()) el.disabled = true;
    showMessage("");
    try {
      await action();
    } catch (error) {
      showMessage(explain(errorText(error)), true);
      // Show what is really in force after a refusal.
      await refresh().catch(() => {});
    } finally {
      for (const el of controls()) el.disabled = false;
      busy = false;
    }
  }

  function wire() {
    $("exec-policy").addEventListener("change", (event) =>
      change(async () => renderExec(await api.localExecSetPolicy(event.target.value))));

    // The switch shows what is in force: it moves when the shell answers (after the turn-on
    // dialog), not when it is clicked.
    $("app-enabled").addEventListener("change", (event) => {
      const wanted = event.target.checked;
      event.target.checked = !wanted;
      change(async () => renderApp(await api.localAppSetEnabled(wanted)));
    });

    $("app-resume").addEventListener("click", () =>
      change(async () => renderApp(await api.localAppResume())));

    $("app-list").addEventListener("change", (event) => {
      const select = event.target;
      if (!(select instanceof HTMLSelectElement) || !select.dataset.bundleId) return;
      change(async () => renderApp(await api.localAppSetPolicy(select.dataset.bundleId, select.value)));
    });

    $("app-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const input = $("app-id");
      const policy = $("app-policy").value;
      change(async () => {
        renderApp(await api.localAppSetPolicy(input.value, policy));
        input.value = "";
      });
    });

    const again = () => {
      if (document.visibilityState === "visible" && !busy) refresh().catch((e) => showMessage(errorText(e), true));
    };
    document.addEventListener("visibilitychange", again);
    window.addEventListener("focus", again);
  }

  function start() {
    if (!api.available()) {
      $("no-shell").hidden = false;
      $("settings").hidden = true;
      return;
    }
    wire();
    refresh().catch((error) => showMessage(errorText(error), true));
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
