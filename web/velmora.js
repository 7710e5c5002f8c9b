// The desktop shell's twelve commands, over the bridge the shell injects into its pages
// (window.__VELMORA__.invoke). Each call resolves with the command's answer and rejects with the
// shell's error text.
"use strict";

(function () {
  function invoke(cmd, args) {
    const bridge = window.__VELMORA__;
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.reject("the desktop shell is not available");
    }
    return bridge.invoke(cmd, args || {});
  }

  window.velmora = Object.freeze({
    available: function () {
      return !!(window.__VELMORA__ && typeof window.__VELMORA__.invoke === "function");
    },
    invoke: invoke,
    localAppStatus: () => invoke("local_app_status"),
    localAppSetEnabled: (enabled) => invoke("local_app_set_enabled", { enabled: enabled }),
    localAppSetPolicy: (bundleId, policy) =>
      invoke("local_app_set_policy", { bundleId: bundleId, policy: policy }),
    localAppResume: () => invoke("local_app_resume"),
    localAppAsk: (request) => invoke("local_app_ask", { request: request }),
    localAppRun: (request, grant) => invoke("local_app_run", { request: request, grant: grant }),
    localAppActAsk: (request) => invoke("local_app_act_ask", { request: request }),
    localAppActRun: (request, grant) =>
      invoke("local_app_act_run", { request: request, grant: grant }),
    localExecStatus: () => invoke("local_exec_status"),
    localExecSetPolicy: (policy) => invoke("local_exec_set_policy", { policy: policy }),
    localExecAsk: (request) => invoke("local_exec_ask", { request: request }),
    localExecRun: (request, grant) => invoke("local_exec_run", { request: request, grant: grant }),
  });
})();
