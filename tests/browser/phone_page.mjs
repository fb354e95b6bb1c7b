// Drives the phone page in Debian's Chromium at a phone's viewport, as a person would.
//   node phone_page.mjs pair    <base url> <pairing code> <screenshot dir> <profile dir> <peers dir>
//   node phone_page.mjs revoked <base url> -              <screenshot dir> <profile dir> <peers dir>
// Exits 0 when every check holds; otherwise prints what failed and exits 1.
import { createRequire } from "node:module";
import path from "node:path";

const [phase, baseUrl, code, shotDir, profileDir, peersDir] = process.argv.slice(2);
const puppeteer = createRequire(path.join(peersDir, "package.json"))("puppeteer-core");

const WAIT_MS = 60000;
const TASK_OUTPUT_MARK = "<script>window.__fromOutput = 1</script>";
const TASK_PROMPT = "写一个页面 <script>window.__fromPrompt = 1</script> & 说明";

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function until(description, probe) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + description);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const taskEntries = (page) =>
  page.$$eval("#taskList .task", (nodes) =>
    nodes.map((node) => ({
      status: node.querySelector(".status").textContent,
      id: node.querySelector(".task-id").textContent,
      prompt: node.querySelector(".prompt").textContent,
      output: node.querySelector(".output") ? node.querySelector(".output").textContent : null,
      step: node.querySelector(".step") ? node.querySelector(".step").textContent : null,
    })));

const pairCardShown = (page) =>
  page.$eval("#pairCard", (card) => getComputedStyle(card).display !== "none");

async function refreshUntil(page, description, test) {
  return until(description, async () => {
    await page.click("#refreshButton");
    const entries = await taskEntries(page);
    return test(entries) ? entries : null;
  });
}

async function checkPhoneLayout(page) {
  const layout = await page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    scrollWidth: document.documentElement.scrollWidth,
    viewport: document.querySelector('meta[name="viewport"]').content,
    appName: document.querySelector('meta[name="application-name"]').content,
    background: getComputedStyle(document.body).backgroundColor,
    sendButton: getComputedStyle(document.getElementById("sendButton")).backgroundColor,
    stopButton: getComputedStyle(document.getElementById("stopButton")).backgroundColor,
    boxHeight: document.getElementById("promptBox").getBoundingClientRect().height,
    cardWidth: document.querySelector(".card").getBoundingClientRect().width,
    fontSize: getComputedStyle(document.getElementById("pairCode")).fontSize,
    // The page's own API calls are resource entries too; anything else would be fetched
    // from elsewhere (images, styles, scripts). Chromium's own request for the tab icon
    // sometimes shows up as well; the page asks for none.
    externalResources: performance
      .getEntriesByType("resource")
      .filter((entry) => entry.initiatorType !== "fetch" && entry.initiatorType !== "xmlhttprequest")
      .filter((entry) => new URL(entry.name).pathname !== "/favicon.ico")
      .map((entry) => entry.initiatorType + " " + entry.name),
  }));
  check(layout.title === "QuenmoralAI", "title " + layout.title);
  check(layout.lang === "zh-CN", "lang " + layout.lang);
  check(layout.appName === "QuenmoralAI-Mobile", "application name " + layout.appName);
  check(layout.viewport.includes("width=device-width"), "viewport " + layout.viewport);
  check(layout.scrollWidth <= 390, "page wider than the phone: " + layout.scrollWidth);
  check(layout.background === "rgb(244, 246, 250)", "background " + layout.background);
  check(layout.sendButton === "rgb(217, 41, 79)", "send button " + layout.sendButton);
  check(layout.stopButton === "rgb(100, 116, 139)", "stop button " + layout.stopButton);
  check(layout.boxHeight >= 130, "task box height " + layout.boxHeight);
  check(layout.cardWidth > 300, "cards do not fill the phone: " + layout.cardWidth);
  check(layout.fontSize === "16px", "input text size " + layout.fontSize);
  check(
    layout.externalResources.length === 0,
    "the page fetched other resources: " + layout.externalResources.join(", "),
  );
}

async function pairPhase(page) {
  const started = [];
  page.on("dialog", async (dialog) => {
    started.push(dialog.message());
    await dialog.dismiss();
  });
  await page.goto(baseUrl, { waitUntil: "load" });
  await checkPhoneLayout(page);
  check(await pairCardShown(page), "pairing card hidden before pairing");
  check((await page.$eval("#taskList", (n) => n.textContent)) === "-", "list not empty");
  check((await page.$eval("#deviceName", (n) => n.value)) === "My iPhone", "device name prefill");
  await page.screenshot({ path: path.join(shotDir, "phone-page-unpaired.png") });

  const wrong = code === "000000" ? "000001" : "000000";
  await page.type("#pairCode", wrong);
  await page.click("#pairButton");
  await until("the wrong-code message", async () =>
    (await page.$eval("#pairMessage", (n) => n.textContent)) === "配对码无效");

  await page.$eval("#pairCode", (n) => { n.value = ""; });
  await page.type("#pairCode", code);
  await page.click("#pairButton");
  await until("the pairing card to hide", async () => !(await pairCardShown(page)));
  const token = await page.evaluate(() => localStorage.getItem("quenmoral_token"));
  check(token && token.length === 43, "no token stored under quenmoral_token");

  // An empty box sends nothing.
  await page.type("#promptBox", "   ");
  await page.click("#sendButton");
  await page.$eval("#promptBox", (n) => { n.value = ""; });

  await page.type("#promptBox", TASK_PROMPT);
  await page.click("#sendButton");
  await until("the box to clear", async () =>
    (await page.$eval("#promptBox", (n) => n.value)) === "");
  const done = await refreshUntil(page, "the first task to finish",
    (entries) => entries.length === 1 && entries[0].status === "已完成");
  check(done[0].prompt === TASK_PROMPT, "prompt shown as " + done[0].prompt);
  check(done[0].output && done[0].output.includes(TASK_OUTPUT_MARK),
    "output not shown as text: " + done[0].output);
  const injected = await page.evaluate(() => ({
    scripts: document.querySelectorAll("#taskList script").length,
    fromOutput: window.__fromOutput,
    fromPrompt: window.__fromPrompt,
  }));
  check(injected.scripts === 0 && injected.fromOutput === undefined &&
    injected.fromPrompt === undefined, "task text became markup");

  await page.type("#promptBox", "整理一下项目");
  await page.click("#sendButton");
  const running = await refreshUntil(page, "the second task to run",
    (entries) => entries.length === 2 && entries[0].status === "执行中");
  check(running[1].status === "已完成", "newest first");
  check(running[1].step === null, "a finished task shows a step: " + running[1].step);
  // Opened again while it runs: the page's own refresh shows what Codex is doing now.
  await page.reload({ waitUntil: "load" });
  const step = await until("the command step under the running task", async () => {
    const entries = await taskEntries(page);
    return entries.length === 2 && entries[0].status === "执行中" && entries[0].step &&
      entries[0].step.endsWith(" · 正在运行命令：ls -a") ? entries[0].step : null;
  });
  check(/^\d+:\d\d · /.test(step), "elapsed time shown as " + step);
  await page.waitForRequest((request) => request.url().endsWith("/progress"), { timeout: 8000 });
  await page.screenshot({ path: path.join(shotDir, "phone-page-tasks.png"), fullPage: true });

  await page.click("#stopButton");
  await refreshUntil(page, "the stopped task to end",
    (entries) => entries.length === 2 && entries[0].status !== "执行中" &&
      entries[0].status !== "等待中");
  check(started.length === 0, "unexpected alerts: " + started.join(" | "));

  // Opened again: no pairing card, the list at once and then every 5 seconds.
  await page.reload({ waitUntil: "load" });
  check(!(await pairCardShown(page)), "pairing card shown to a paired phone");
  await until("the list to load", async () => (await taskEntries(page)).length === 2);
  await page.waitForRequest((request) => request.url().endsWith("/api/v1/tasks"),
    { timeout: 8000 });
}

async function revokedPhase(page) {
  await page.goto(baseUrl, { waitUntil: "load" });
  check(!(await pairCardShown(page)), "pairing card shown while a token is held");
  await until("the refusal in the list", async () =>
    (await page.$eval("#taskList", (n) => n.textContent)) === "设备未授权");
  await page.screenshot({ path: path.join(shotDir, "phone-page-revoked.png") });
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  ignoreDefaultArgs: true,
  pipe: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--user-data-dir=" + profileDir, "about:blank",
  ],
});
let failed = false;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true,
    hasTouch: true });
  if (phase === "pair") await pairPhase(page);
  else if (phase === "revoked") await revokedPhase(page);
  else throw new Error("unknown phase " + phase);
  console.log("phone page " + phase + ": all checks held");
} catch (error) {
  failed = true;
  console.log("phone page " + phase + ": " + error.message);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
