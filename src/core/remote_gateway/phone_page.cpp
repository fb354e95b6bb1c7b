// The page a phone opens at the gateway's root: one document with its style and script inline,
// so the phone fetches nothing from anywhere else.
#include "core/remote_gateway/remote_gateway.h"

namespace qm {
namespace {

// The page's script keeps the device token in localStorage and sends it as a Bearer header on
// every call. call() parses each response as JSON and throws its error member, or a generic
// message, for any status outside 200 to 299, so a non-JSON reply also ends in an error. All
// server text goes through escapeHtml before reaching innerHTML. elapsedText gives "1:02" for 62
// seconds and "1:02:03" for 3723. Polling every five seconds starts only when a token is already
// stored at load; pairing hides the card and loads tasks once.
constexpr std::string_view PAGE = R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="application-name" content="QuenmoralAI-Mobile">
<meta name="apple-mobile-web-app-title" content="QuenmoralAI-Mobile">
<title>QuenmoralAI</title>
<style>
* { box-sizing: border-box; }
body {
  margin: 0;
  background: #f4f6fa;
  color: #172033;
  font-family: -apple-system, BlinkMacSystemFont, "PingFang SC", "Microsoft YaHei",
    "Noto Sans CJK SC", sans-serif;
  -webkit-text-size-adjust: 100%;
}
main {
  max-width: 720px;
  margin: 0 auto;
  padding: calc(18px + env(safe-area-inset-top)) 14px calc(24px + env(safe-area-inset-bottom));
}
header { display: flex; align-items: center; gap: 12px; margin: 4px 2px 16px; }
.tile {
  flex: none;
  width: 48px;
  height: 48px;
  border-radius: 14px;
  background: #101116;
  color: #ff4f7b;
  font-size: 26px;
  font-weight: 800;
  display: flex;
  align-items: center;
  justify-content: center;
}
h1 { margin: 0; font-size: 22px; }
.subtitle { margin: 2px 0 0; color: #64748b; font-size: 14px; }
.card {
  background: #ffffff;
  border-radius: 16px;
  box-shadow: 0 6px 24px rgba(23, 32, 51, 0.08);
  padding: 16px;
  margin-bottom: 14px;
}
h2 { margin: 0 0 12px; font-size: 18px; }
input, textarea, button {
  display: block;
  width: 100%;
  font-size: 16px;
  font-family: inherit;
  border-radius: 12px;
  margin: 0 0 10px;
}
input, textarea {
  border: 1px solid #d5dbe6;
  padding: 12px;
  color: #172033;
  background: #ffffff;
}
textarea { min-height: 130px; resize: vertical; }
button {
  border: 0;
  padding: 13px;
  background: #d9294f;
  color: #ffffff;
  font-weight: 600;
}
button.secondary { background: #64748b; }
.actions { display: flex; gap: 10px; }
.actions button { flex: 1; margin-bottom: 0; }
.message { min-height: 20px; color: #d9294f; font-size: 14px; }
.task { padding: 12px 0; border-top: 1px solid #e5e9f0; }
.task:first-child { border-top: 0; padding-top: 0; }
.status { color: #d9294f; font-weight: 700; }
.prompt { margin-top: 6px; white-space: pre-wrap; word-break: break-word; }
.step { margin-top: 6px; color: #64748b; font-size: 14px; word-break: break-word; }
.output {
  margin: 8px 0 0;
  padding: 10px;
  background: #f4f6fa;
  border-radius: 10px;
  font-size: 13px;
  white-space: pre-wrap;
  word-break: break-word;
  max-height: 320px;
  overflow: auto;
}
</style>
</head>
<body>
<main>
  <header>
    <div class="tile">Q</div>
    <div>
      <h1>QuenmoralAI</h1>
      <p class="subtitle">手机远程 Codex 工作台</p>
    </div>
  </header>
  <section class="card" id="pairCard">
    <h2>设备配对</h2>
    <input id="pairCode" type="text" inputmode="numeric" maxlength="6" autocomplete="one-time-code"
      placeholder="输入桌面端显示的 6 位配对码">
    <input id="deviceName" type="text" value="My iPhone" placeholder="Device name">
    <button id="pairButton" type="button">连接电脑</button>
    <div class="message" id="pairMessage"></div>
  </section>
  <section class="card">
    <h2>发送任务</h2>
    <textarea id="promptBox" placeholder="例如：分析当前项目，修复测试失败并告诉我结果"></textarea>
    <button id="sendButton" type="button">发送给 Codex</button>
    <div class="actions">
      <button class="secondary" id="refreshButton" type="button">刷新任务</button>
      <button class="secondary" id="stopButton" type="button">停止当前任务</button>
    </div>
  </section>
  <section class="card">
    <h2>任务记录</h2>
    <div id="taskList">-</div>
  </section>
</main>
<script>
(function () {
  "use strict";
  var TOKEN_KEY = "quenmoral_token";
  var RUNNING = "执行中";
  var REFERENCES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" };

  function byId(id) { return document.getElementById(id); }
  function escapeHtml(value) {
    return String(value).replace(/[&<>"']/g, function (c) { return REFERENCES[c]; });
  }
  function storedToken() { return localStorage.getItem(TOKEN_KEY) || ""; }

  async function call(method, path, body) {
    var headers = { "Content-Type": "application/json" };
    var token = storedToken();
    if (token) { headers["Authorization"] = "Bearer " + token; }
    var options = { method: method, headers: headers };
    if (body !== undefined) { options.body = body; }
    var response = await fetch(path, options);
    var data = await response.json();
    if (response.status < 200 || response.status > 299) {
      throw new Error((data && data.error) || "Request failed");
    }
    return data;
  }

  // 1:42, or 1:02:03 past an hour.
  function elapsedText(seconds) {
    var s = Math.max(0, Math.floor(Number(seconds) || 0));
    var two = function (n) { return (n < 10 ? "0" : "") + n; };
    var minutes = Math.floor(s / 60) % 60;
    var hours = Math.floor(s / 3600);
    return (hours ? hours + ":" + two(minutes) : String(minutes)) + ":" + two(s % 60);
  }

  // progress: the running tasks' progress by id; a task without any shows no step.
  function renderTasks(tasks, progress) {
    if (!tasks.length) { return "-"; }
    return tasks.map(function (task) {
      var html = "<div class=\"task\"><div><span class=\"status\">" + escapeHtml(task.status) +
        "</span> · <span class=\"task-id\">" + escapeHtml(task.id) + "</span></div>" +
        "<div class=\"prompt\">" + escapeHtml(task.prompt) + "</div>";
      var now = progress[task.id];
      if (now && now.steps && now.steps.length) {
        html += "<div class=\"step\">" + escapeHtml(elapsedText(now.elapsed_seconds)) + " · " +
          escapeHtml(now.steps[now.steps.length - 1]) + "</div>";
      }
      if (task.output) { html += "<pre class=\"output\">" + escapeHtml(task.output) + "</pre>"; }
      return html + "</div>";
    }).join("");
  }

  async function loadTasks() {
    var list = byId("taskList");
    try {
      var data = await call("GET", "/api/v1/tasks");
      var tasks = data.tasks || [];
      var progress = {};
      // What the running task is doing now; the list shows without it when that fails.
      await Promise.all(tasks.filter(function (task) { return task.status === RUNNING; })
        .map(async function (task) {
          try {
            progress[task.id] =
              await call("GET", "/api/v1/tasks/" + encodeURIComponent(task.id) + "/progress");
          } catch (error) {
            // The task ended meanwhile, or the gateway is gone: no step line.
          }
        }));
      list.innerHTML = renderTasks(tasks, progress);
    } catch (error) {
      list.innerHTML = escapeHtml(error.message);
    }
  }

  async function pair() {
    var message = byId("pairMessage");
    message.textContent = "";
    try {
      var data = await call("POST", "/api/v1/pair", JSON.stringify({
        code: byId("pairCode").value,
        device_name: byId("deviceName").value
      }));
      localStorage.setItem(TOKEN_KEY, data.token);
      byId("pairCard").style.display = "none";
      await loadTasks();
    } catch (error) {
      message.textContent = error.message;
    }
  }

  async function send() {
    var box = byId("promptBox");
    var prompt = box.value.trim();
    if (!prompt) { return; }
    try {
      await call("POST", "/api/v1/tasks", JSON.stringify({ prompt: prompt }));
      box.value = "";
      await loadTasks();
    } catch (error) {
      alert(error.message);
    }
  }

  async function stopCurrent() {
    try {
      await call("POST", "/api/v1/tasks/stop", "{}");
      await loadTasks();
    } catch (error) {
      alert(error.message);
    }
  }

  byId("pairButton").addEventListener("click", pair);
  byId("sendButton").addEventListener("click", send);
  byId("refreshButton").addEventListener("click", loadTasks);
  byId("stopButton").addEventListener("click", stopCurrent);

  if (storedToken()) {
    byId("pairCard").style.display = "none";
    loadTasks();
    setInterval(loadTasks, 5000);
  }
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The page's script calls /api/v1/pair without a token, and /api/v1/tasks,
// /api/v1/tasks/<id>/progress and /api/v1/tasks/stop with one; route() in remote_gateway.cpp must
// keep these paths and methods. loadTasks fetches progress only for tasks whose status equals the
// page's RUNNING text, in parallel, and a failed fetch just leaves that task without a step line.
// Sending trims the prompt and does nothing when it is empty; stopping posts "{}" as its body.
std::string_view phone_page() {
    // PAGE is a constexpr view of a string literal with static storage, so the returned view stays
    // valid for the program's whole life; route() copies it into each reply body.
    return PAGE;
}

}  // namespace qm
