// The report's view. It reads through parserCore, which log-lines.js,
// ahead of this file in the page's one script, defines. Everything taken
// from a log reaches the page as text (textContent, option labels, SVG
// text nodes): never as markup.
(function () {
  "use strict";
  const TEXT = {
    ja: {
      title: "Tandrevo レポート",
      dropHere: "受信ログ (.jsonl) と、音源のフォルダー (任意) を、ここにドロップしてください",
      orPick: "またはファイルを選ぶ:",
      privacy: "ログはこのパソコンの中だけで読まれます。どこにも送られません。音源のフォルダーからはファイルの名前だけを読み、ファイルの中身は読みません。",
      pickFolder: "音源のフォルダー (任意。使われていないサンプルが分かります):",
      pickFolderButton: "フォルダーを選ぶ",
      askView: "フォルダーを選んだあと、ブラウザーが、このページにファイルの表示を許可するか尋ねることがあります。読むのはファイルの名前だけで、何も送られません (このページは、どんな通信もできないようにしてあります)。",
      askUpload: "ブラウザーがファイルを「アップロード」するか尋ねることがありますが、このページはどこにも送れません (どんな通信もできないようにしてあります)。読むのはファイルの名前だけです。",
      libraryStatus: (folder, samples, others) =>
        `音源のフォルダー「${folder}」: サンプル ${samples} 個 (ほかのファイル ${others} 個は数えません)`,
      unlisted: (n) => ` 一覧を読めなかったフォルダーが ${n} 個あります。`,
      coverageTitle: "音源のサンプルの使われ方",
      libraryName: (folder) => `フォルダー「${folder}」`,
      libraryChosen: (name) => `音源「${name}」の記録だけを数えています。ログのファイル名がこのフォルダーのファイルといちばん多く一致した音源です。上の「音源」の絞り込みで変えられます。`,
      libraryCounted: (name) => `音源「${name}」の記録だけを数えています (上の「音源」の絞り込み)。`,
      libraryAll: "すべての音源の記録を数えています (上の「音源」の絞り込み)。",
      coverage: (used, all, pct) => `${all} 個のうち ${used} 個のサンプルを使用 (${pct} %)`,
      matchSummary: (unmatched, shared, ambiguous) =>
        `どのファイルとも一致しないファイル名 ${unmatched} 種類 (下の表)。書き方の違うファイル名 (パスの有無、大文字と小文字など) を同じファイルに数えたもの ${shared} 個。` +
        `同じだけ一致するファイルが複数あり、そのすべてに数えたファイル名 ${ambiguous} 種類。`,
      matchNote: "ログのファイル名は、フォルダーの中のファイルのうち、パスの末尾から一致するフォルダー名とファイル名の数が最も多いものに数えます。" +
        "区切りの \\ と / は同じものとし、大文字と小文字は Windows と同じく区別しません。" +
        "同じだけ一致するファイルが複数あるときは、フォルダーからのパス全体が一致するもの (ファイル名だけの「a.wav」なら、「sub/a.wav」ではなくフォルダー直下の「a.wav」) に数え、" +
        "それでも複数あればそのすべてに数えます。どれが読まれたかはログから分からないので、使われたかもしれないサンプルを「使われていない」とはしません。" +
        "サンプルとして数える拡張子: .wav .flac .ogg .mp3 .aif .aiff (.frq などは数えません)。",
      neverTitle: "一度も使われていないサンプル",
      neverCount: (n, folders) => `${n} 個 (${folders} フォルダー)`,
      files: "個数",
      sortHint: "押すと名前の順を逆にします",
      topFolder: "(フォルダー直下)",
      rarelyTitle: "あまり使われないサンプル (少ない順に 30)",
      path: "パス", folder: "フォルダー",
      unmatchedTitle: "フォルダーのどのファイルとも一致しないファイル名",
      unmatchedCount: (n) => `${n} 種類`,
      copy: "コピー", saveCsv: "CSV で保存", copied: "コピーしました", copyFailed: "コピーできませんでした",
      readTitle: "読み込んだファイル",
      file: "ファイル", records: "記録", skipped: "飛ばした行", note: "備考",
      unreadable: "読めませんでした",
      readSummary: (files, records, skipped, secs) =>
        `${files} 個のファイルから ${records} 件の記録を読みました。記録として読めない行 ${skipped} 行は飛ばしました (${secs} 秒)。`,
      timeNote: "時刻はこのパソコンのタイムゾーンで表示しています。タイムゾーンの書かれていない時刻はこのパソコンの時刻として扱います。",
      reading: (pct, name) => `読み込み中 ${pct}% — ${name}`,
      timeLeft: (secs) => ` (残り約 ${secs} 秒)`,
      stopReading: "中止",
      readingStopped: "読み込みを中止しました。ファイルを選び直すと、もう一度読み込みます。",
      library: "音源", all: "すべて", from: "開始日", to: "終了日", reset: "絞り込みを解除",
      total: "呼び出し数", range: "期間",
      "per-day": "日ごとの呼び出し数", "per-hour": "時間ごとの呼び出し数 (2 日未満のため)",
      "per-month": "月ごとの呼び出し数", "per-year": "年ごとの呼び出し数",
      monthPick: "月", allMonths: "すべて",
      monthsTitle: "月ごとの集計",
      monthsNote: "音源の絞り込みだけを反映します。月を押すとその月に絞り込みます。",
      distinctSamples: "使われたサンプルの数",
      day: "日付", hour: "時間帯", month: "月", year: "年", calls: "回数",
      showNumbers: "数値を表示",
      samplesTitle: "よく使われるサンプル (上位 30)",
      distinct: (n) => `サンプルは全部で ${n} 種類`,
      rest: (n) => `その他 ${n} 種類`,
      filename: "ファイル名", name: "名前",
      librariesTitle: "音源 (name)",
      tonesTitle: "トーン (tone) の分布",
      tonesNote: "ソフトがプラグインに渡したトーンの値 (整数) を、そのまま数えています。",
      tone: "tone",
      none: "絞り込みに合う記録がありません。",
      showChecks: "動作確認プログラムの送信も数える",
      checksLeftOut: (n) => `動作確認プログラム (tandrevo-check.exe) の送信 ${n} 件は数えていません (ファイル名 check.wav、トーン 60 の getfrqdata。ガイドの curl での送信も同じ)。数えるには、上の「動作確認プログラムの送信も数える」を選びます。`,
      checksCounted: (n) => `動作確認プログラム (tandrevo-check.exe) の送信 ${n} 件も数えています。`,
      printedFilter: (name, from, to) => `絞り込み: 音源 ${name}、期間 ${from} 〜 ${to}`,
      empty: "(空)",
    },
    en: {
      title: "Tandrevo report",
      dropHere: "Drop the receiver's log files (.jsonl) here, and the voice library's folder (optional)",
      orPick: "or pick files:",
      privacy: "The logs are read on this computer only. Nothing is sent anywhere. Of the library's folder only the files' names are read, never what they hold.",
      pickFolder: "the voice library's folder (optional: shows the samples never used):",
      pickFolderButton: "Choose the folder",
      askView: "Once you have chosen the folder, the browser may ask whether this page may view its files. The page reads only the files' names and sends nothing (it is made so that it cannot connect anywhere).",
      askUpload: "The browser may ask whether to \"upload\" the files: this page cannot send them anywhere (it is made so that it cannot connect anywhere), and it reads only their names.",
      libraryStatus: (folder, samples, others) =>
        `Library folder "${folder}": ${samples} sample(s) (${others} other file(s) not counted)`,
      unlisted: (n) => ` ${n} folder(s) could not be listed.`,
      coverageTitle: "The library's samples",
      libraryName: (folder) => `Folder "${folder}"`,
      libraryChosen: (name) => `Counted from the data of the library "${name}": the library whose logged names match this folder's files most. Change it with the Library filter above.`,
      libraryCounted: (name) => `Counted from the data of the library "${name}" (the Library filter above).`,
      libraryAll: "Counted from the data of every library (the Library filter above).",
      coverage: (used, all, pct) => `${used} of ${all} samples used (${pct} %)`,
      matchSummary: (unmatched, shared, ambiguous) =>
        `${unmatched} logged name(s) matched no file (listed below). ${shared} file(s) were counted from names written in more than one way (with or without a path, in other letter case, and so on). ` +
        `${ambiguous} logged name(s) matched several files equally well and were counted to each.`,
      matchNote: "A logged file name is counted to the file of the folder whose path ends in the most of the same folder and file names. " +
        "\\ and / are the same, and letter case does not matter, as on Windows. " +
        "Where several files match equally well, the one whose whole path within the folder matches is taken (a bare \"a.wav\" is the folder's own \"a.wav\", not \"sub/a.wav\"); " +
        "where several still do, the name is counted to each of them: the log cannot tell which one was read, so no sample that may have been used is listed as never used. " +
        "Samples are the files ending in .wav .flac .ogg .mp3 .aif .aiff (.frq and the like are not).",
      neverTitle: "Samples never used",
      neverCount: (n, folders) => `${n} file(s) in ${folders} folder(s)`,
      files: "Files",
      sortHint: "Press to reverse the order by name",
      topFolder: "(the folder itself)",
      rarelyTitle: "Samples asked for least (the 30 fewest)",
      path: "Path", folder: "Folder",
      unmatchedTitle: "Logged names that match no file of the folder",
      unmatchedCount: (n) => `${n} name(s)`,
      copy: "Copy", saveCsv: "Save as CSV", copied: "Copied", copyFailed: "Could not copy",
      readTitle: "Files read",
      file: "File", records: "Records", skipped: "Skipped lines", note: "Note",
      unreadable: "could not be read",
      readSummary: (files, records, skipped, secs) =>
        `Read ${records} records from ${files} file(s). ${skipped} line(s) that are not records were skipped (${secs} s).`,
      timeNote: "Times are shown in this computer's time zone. A time written without a zone is taken as this computer's time.",
      reading: (pct, name) => `Reading ${pct}% — ${name}`,
      timeLeft: (secs) => ` (about ${secs} s left)`,
      stopReading: "Stop",
      readingStopped: "Reading stopped. Choose the files again to read them again.",
      library: "Library", all: "All", from: "From", to: "To", reset: "Clear filters",
      total: "Calls", range: "Period",
      "per-day": "Calls per day", "per-hour": "Calls per hour (the log covers less than two days)",
      "per-month": "Calls per month", "per-year": "Calls per year",
      monthPick: "Month", allMonths: "All",
      monthsTitle: "Month by month",
      monthsNote: "Only the library filter applies here. Press a month to show that month alone.",
      distinctSamples: "Distinct samples",
      day: "Day", hour: "Hour", month: "Month", year: "Year", calls: "Calls",
      showNumbers: "Show the numbers",
      samplesTitle: "Samples asked for most (top 30)",
      distinct: (n) => `${n} distinct samples in all`,
      rest: (n) => `the other ${n}`,
      filename: "File name", name: "Name",
      librariesTitle: "Libraries (name)",
      tonesTitle: "Tone values",
      tonesNote: "The tone values (whole numbers) the host passed to the plugin, counted as they are.",
      tone: "tone",
      none: "No record matches the filters.",
      showChecks: "Count the check program's calls too",
      checksLeftOut: (n) => `${n} call(s) from the check program (tandrevo-check.exe: getfrqdata of check.wav, tone 60, as the guides' curl test sends too) are not counted. To count them, tick "Count the check program's calls too" above.`,
      checksCounted: (n) => `${n} call(s) from the check program (tandrevo-check.exe) are counted too.`,
      printedFilter: (name, from, to) => `Filters: library ${name}, from ${from} to ${to}`,
      empty: "(empty)",
    },
  };
  const TOP = 30;           // rows of the samples and libraries tables
  const MAX_OPTIONS = 1000; // libraries offered in the filter
  // Workers at most, one a core: each adds to the browser's memory while it
  // reads, and more read the files little faster (bench/README.md §9).
  const MAX_WORKERS = 6;
  const MAX_BARS = 1000;    // days drawn before the chart goes per month
  const MAX_TONE_BARS = 256;
  const DAY_MS = 86400000;
  const FUNCTIONS = ["getpcmdata", "getfrqdata"];

  const $ = (id) => document.getElementById(id);
  let lang = ((navigator.languages && navigator.languages[0]) || navigator.language || "en")
    .toLowerCase().startsWith("ja") ? "ja" : "en";
  let data = null;          // what the last selection of files held
  let readState = null;     // how reading it went, for the summary
  let generation = 0;       // a new selection abandons the one being read
  // The library's folder, as its list of names: read once when chosen, and
  // matched once to each reading of logs; filters only recount.
  let library = null;       // { folder, paths (sorted), folders, unlisted, others }
  let matched = null;       // { data, library, match }
  let grouped = null;       // { data, under }: the name each logged name is shown under
  // The library whose records a folder's views count, chosen once for each
  // folder and reading; the author may choose another with the filter.
  let chosen = null;        // { data, library, name }
  let neverDescending = false;
  const tables = {};        // each table's rows as last shown, made when copied
  // How the files are read can be set in the address, for tests: on the
  // page itself, as where a browser gives no worker (?workers=0), in
  // another number of workers (?workers=N, for the benchmark), and in
  // ranges of another size (?range=BYTES), with workers replaced after
  // another number of bytes (?workerBytes=BYTES).
  const params = new URLSearchParams(location.search);
  const noWorkers = params.get("workers") === "0";
  const wantedWorkers = Math.max(0, Math.floor(Number(params.get("workers")))) || 0;
  const rangeBytes = Math.max(1, Number(params.get("range")) || (16 << 20));
  // A worker's garbage (what the browser made for each chunk it read) is
  // collected seldom in a worker that mostly waits and counts, and it grows
  // with the bytes read: so a worker is replaced by a fresh one, started
  // while it reads its last range, once it has read this many bytes.
  const workerBytes = Math.max(1, Number(params.get("workerBytes")) || (128 << 20));
  // And with every line read by JSON.parse (?fast=0), to compare.
  const fastLines = params.get("fast") !== "0";

  const t = (key, ...args) => {
    const entry = TEXT[lang][key];
    return typeof entry === "function" ? entry(...args) : entry;
  };
  // One formatter a language: toLocaleString makes a new one each call,
  // and a year's views show thousands of figures.
  const formats = {};
  const fmt = (n) => (formats[lang] || (formats[lang] = new Intl.NumberFormat(lang === "ja" ? "ja-JP" : "en-US"))).format(n);
  const pad = (n) => String(n).padStart(2, "0");
  // Local calendar day as days since 1970-01-01, so that days are plain integers.
  const dayLabel = (day) => new Date(day * DAY_MS).toISOString().slice(0, 10);
  const hourLabel = (hour) => `${dayLabel(Math.floor(hour / 24)).slice(5)} ${pad(((hour % 24) + 24) % 24)}:00`;
  const stamp = (ms) => {
    const d = new Date(ms);
    return `${String(d.getFullYear()).padStart(4, "0")}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  };
  const dayOfInput = (value) => {
    const m = /^(\d{4})-(\d\d)-(\d\d)$/.exec(value);
    if (!m) return null;
    const day = new Date(0);
    day.setUTCFullYear(+m[1], +m[2] - 1, +m[3]); // Date.UTC would take years 0 to 99 for 1900 to 1999
    return day.getTime() / DAY_MS;
  };

  function el(tag, text, cls) {
    const node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    if (cls) node.className = cls;
    return node;
  }
  function svgEl(tag, attrs, text) {
    const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (const key in attrs) node.setAttribute(key, attrs[key]);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // The reading, on the page where a browser gives no worker; the workers
  // are started from the same function's text.
  const core = parserCore(null, fastLines);
  // The workers' counting of the plain lines, built once from the page's
  // own bytes and given to each worker with its ranges; where the browser
  // will not build it, the workers count every line in their script.
  let countingBuilt = Promise.resolve(null);
  if (fastLines && typeof WebAssembly === "object") {
    try {
      const bytes = Uint8Array.from(atob(USUAL_LINES_WASM), (c) => c.charCodeAt(0));
      countingBuilt = WebAssembly.compile(bytes).catch(() => null);
    } catch (e) {
      // as without WebAssembly
    }
  }
  const lib = libraryCore();
  const workers = new Set(); // those of the reading under way
  let workerUrl = null;
  let workersAtOnce = 0;     // the most of them at once, for the tests

  // A new worker for the reading under way; null where the browser gives none.
  function startWorker() {
    try {
      if (workerUrl === null) {
        const source = "(" + parserCore.toString() + ")(self, " + fastLines + ");";
        workerUrl = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
      }
      const worker = new Worker(workerUrl);
      // One that fails before it is given a range answers no range.
      worker.onerror = (event) => {
        event.preventDefault();
        worker.failed = true;
      };
      workers.add(worker);
      workersAtOnce = Math.max(workersAtOnce, workers.size);
      return worker;
    } catch (e) {
      return null;
    }
  }
  function endWorker(worker) {
    if (worker === null) return;
    worker.terminate();
    workers.delete(worker);
  }
  // The answers workers still owe: a new choice of files settles them (with
  // nothing), so that the reading it replaces ends and lets go of its results.
  const owed = new Set();
  function runInWorker(worker, task, progress) {
    if (worker.failed) return Promise.resolve(null);
    return new Promise((answer) => {
      const resolve = (result) => {
        owed.delete(resolve);
        answer(result);
      };
      owed.add(resolve);
      worker.onmessage = (event) => {
        if (event.data.result) resolve(event.data.result);
        else progress(event.data.done);
      };
      worker.onerror = (event) => {
        event.preventDefault();
        resolve(null);
      };
      try {
        worker.postMessage(task);
      } catch (e) {
        // A browser that cannot give a worker the module: counted in script.
        worker.postMessage({ ...task, counting: null });
      }
    });
  }

  // Every file in ranges of at least `rangeBytes`, for the workers to share.
  function tasksOf(files) {
    const tasks = [];
    files.forEach((file, index) => {
      const step = Math.ceil(file.size / Math.max(1, Math.floor(file.size / rangeBytes))) || 1;
      for (let start = 0; start < Math.max(1, file.size); start += step) {
        tasks.push({ index, file, start, end: Math.min(file.size, start + step), done: 0 });
      }
    });
    return tasks;
  }

  let readsUnderWay = 0; // for the test: a replaced reading must end too
  async function readFiles(files) {
    readsUnderWay++;
    document.body.dataset.readsUnderWay = String(readsUnderWay);
    try {
      await readFilesOnce(files);
    } finally {
      readsUnderWay--;
      document.body.dataset.readsUnderWay = String(readsUnderWay);
    }
  }
  async function readFilesOnce(files) {
    const mine = ++generation;
    endWorkers();
    const counting = await countingBuilt;
    if (mine !== generation) return;
    const ways = wantedWorkers || Math.max(1, Math.min(MAX_WORKERS, navigator.hardwareConcurrency || 2));
    const first = [];
    workersAtOnce = 0;
    for (let i = 0; i < ways && !noWorkers; i++) {
      const worker = startWorker();
      if (worker === null) break;
      first.push(worker);
    }
    const started = performance.now();
    const total = files.reduce((sum, f) => sum + f.size, 0) || 1;
    const tasks = tasksOf(files);
    // Each range's counts are added as they come: what is held is the
    // totals, never the ranges' results.
    const totals = core.newTotals();
    let waitMs = 0, countMs = 0, mergeMs = 0, inWebAssembly = false;
    const state = { files: files.map((f) => ({ name: f.name, records: 0, skipped: 0, failed: false })), records: 0, skipped: 0, seconds: 0 };
    document.body.dataset.state = "reading";
    $("stopped-note").classList.add("hidden");
    $("progress-box").classList.remove("hidden");
    showProgress(0, files[0].name, null);
    const progress = (task) => (done) => {
      task.done = done;
      if (mine !== generation) return;
      const fraction = tasks.reduce((sum, t) => sum + t.done, 0) / total;
      const seconds = (performance.now() - started) / 1000;
      // The time left, once the rate is known: at the rate so far.
      const left = seconds >= 1 && fraction >= 0.02 ? (seconds * (1 - fraction)) / fraction : null;
      showProgress(fraction, task.file.name, left);
    };
    // Read on the page, a range yields between chunks; replaced, it stops.
    const pause = () => new Promise((resolve, reject) =>
      setTimeout(() => (mine === generation ? resolve() : reject(new Error("replaced"))), 0));
    let next = 0;
    let workersThatRead = 0;
    const lane = async (worker) => {
      let read = 0, successor = null;
      while (next < tasks.length && mine === generation) {
        const i = next++;
        const task = tasks[i];
        read += task.end - task.start;
        if (worker && !worker.given) {
          worker.given = true;
          workersThatRead++;
        }
        if (worker && read >= workerBytes && next < tasks.length) successor = startWorker();
        let result = worker
          ? await runInWorker(worker, { file: task.file, start: task.start, end: task.end, counting }, progress(task))
          : null;
        // A worker that could not start or stopped (a browser may refuse
        // workers to a page opened from a file) answers no more: its range
        // and the rest of its share are read on the page.
        if (!result && mine === generation) {
          endWorker(successor);
          successor = null;
          endWorker(worker);
          worker = null;
          result = await core.parseRange(task.file, task.start, task.end, progress(task), pause);
        }
        if (successor) {
          endWorker(worker);
          worker = successor;
          successor = null;
          read = 0;
        }
        const counts = state.files[task.index];
        if (!result || result.counts.failed) counts.failed = true;
        if (result && mine === generation) {
          counts.records += result.counts.records;
          counts.skipped += result.counts.skipped;
          waitMs += result.counts.waitMs;
          countMs += result.counts.countMs;
          if (result.counts.webAssembly) inWebAssembly = true;
          const began = performance.now();
          core.merge(totals, result.totals);
          mergeMs += performance.now() - began;
        }
      }
      endWorker(worker); // its garbage goes now, not when the last lane ends
    };
    const used = first.length;
    await Promise.all(used ? first.map(lane) : [lane(null)]);
    if (mine !== generation) return;
    endWorkers();

    for (const f of state.files) { state.records += f.records; state.skipped += f.skipped; }
    state.seconds = (performance.now() - started) / 1000;
    data = { names: totals.names, files: totals.files, cells: packed(totals.cells) };
    readState = state;
    $("progress-box").classList.add("hidden");
    const drawn = performance.now();
    setUpFilters();
    setUpMonths();
    render();
    document.body.dataset.drawMs = String(Math.round(performance.now() - drawn));
    document.body.dataset.mergeMs = String(Math.round(mergeMs));
    // From the files given to the report drawn, for the benchmark.
    document.body.dataset.readMs = String(Math.round(performance.now() - started));
    document.body.dataset.workers = String(used);
    document.body.dataset.workersThatRead = String(workersThatRead);
    document.body.dataset.workersAtOnce = String(workersAtOnce);
    document.body.dataset.waitMs = String(Math.round(waitMs));
    document.body.dataset.countMs = String(Math.round(countMs));
    document.body.dataset.plainLines = inWebAssembly ? "webassembly" : "script";
    document.body.dataset.state = "done";
  }
  // Ends the workers of the reading under way, and settles what they owe
  // (with nothing), so that the reading ends and lets go of its results.
  function endWorkers() {
    for (const worker of workers) worker.terminate();
    workers.clear();
    if (workerUrl !== null) URL.revokeObjectURL(workerUrl);
    workerUrl = null;
    for (const resolve of [...owed]) resolve(null);
  }
  // The progress's stop: the reading ends at once and nothing of it is
  // shown; what was shown before it stays.
  function stopReading(event) {
    if (document.body.dataset.state !== "reading") return;
    generation++;
    endWorkers();
    $("progress-box").classList.add("hidden");
    $("stopped-note").classList.remove("hidden");
    $("files").value = ""; // the same files chosen again are read again
    document.body.dataset.state = "stopped";
    answered(event, "stopMs");
  }
  function showProgress(fraction, name, secondsLeft) {
    $("progress").value = fraction;
    $("progress-text").textContent = t("reading", Math.floor(fraction * 100), name) +
      (secondsLeft === null ? "" : t("timeLeft", Math.max(1, Math.round(secondsLeft))));
    $("progress-text").dataset.secondsLeft = secondsLeft === null ? "" : String(Math.round(secondsLeft));
  }

  // ---- Filters ----
  // The ids with a count, the most counted first, equal counts in text order.
  function ranked(counts, texts) {
    const ids = [];
    for (let i = 0; i < counts.length; i++) if (counts[i] > 0) ids.push(i);
    return ids.sort((a, b) => counts[b] - counts[a] || compareText(texts[a], texts[b]));
  }
  function setUpFilters() {
    $("filter-checks").checked = false;
    $("checks-box").classList.toggle("hidden", !data.cells.some((cell) => cell.check));
    const all = summarise({ name: -1, checks: true, fromHour: -Infinity, toHour: Infinity });
    const select = $("filter-name");
    select.replaceChildren(new Option(t("all"), "-1"));
    for (const id of ranked(all.names, data.names).slice(0, MAX_OPTIONS)) {
      select.append(new Option(data.names[id] === "" ? t("empty") : data.names[id], String(id)));
    }
    for (const input of [$("filter-from"), $("filter-to")]) {
      input.value = "";
      input.min = all.total ? dayLabel(Math.floor(all.minHour / 24)) : "";
      input.max = all.total ? dayLabel(Math.floor(all.maxHour / 24)) : "";
    }
  }
  // The months the records fall in, as the quick choices of a period.
  function setUpMonths() {
    const select = $("filter-month");
    select.replaceChildren(new Option(t("allMonths"), ""));
    const months = new Set(data.cells.map((cell) => monthOfCell(cell)));
    for (const month of [...months].sort((a, b) => a - b)) {
      select.append(new Option(monthLabel(month), String(month)));
    }
  }
  const monthOfCell = (cell) => bucketOf("month", cell.day * 24);
  const monthLabel = (key) => bucketLabel("month", key);
  // The first and last day of a month (months counted from year 0).
  function monthDays(key) {
    const first = new Date(0), last = new Date(0);
    first.setUTCFullYear(Math.floor(key / 12), key % 12, 1);
    last.setUTCFullYear(Math.floor(key / 12), (key % 12) + 1, 0);
    return [dayLabel(first.getTime() / DAY_MS), dayLabel(last.getTime() / DAY_MS)];
  }
  function pickMonth(key) {
    if (key === null) {
      $("filter-from").value = "";
      $("filter-to").value = "";
    } else {
      [$("filter-from").value, $("filter-to").value] = monthDays(key);
    }
    render();
  }
  // The month the chosen period is exactly, if it is one.
  function shownMonth() {
    const from = $("filter-from").value, to = $("filter-to").value;
    if (!from && !to) return "";
    const m = /^(\d{4,})-(\d\d)-01$/.exec(from);
    if (!m) return null;
    const key = Number(m[1]) * 12 + Number(m[2]) - 1;
    return monthDays(key)[1] === to ? String(key) : null;
  }
  // Month by month, for the library chosen: calls, the two functions and
  // the number of distinct samples.
  function monthRows(name, checks) {
    const months = new Map();
    for (const cell of data.cells) {
      if ((name >= 0 && cell.name !== name) || (cell.check && !checks)) continue;
      const key = monthOfCell(cell);
      let m = months.get(key);
      if (!m) months.set(key, m = { fn: [0, 0], cells: [], files: 0 });
      m.fn[0] += cell.fn[0];
      m.fn[1] += cell.fn[1];
      m.cells.push(cell);
    }
    // The file names each month has: a name counts once in a month, the
    // month it was last counted in kept beside it.
    const countedIn = new Int32Array(data.files.length).fill(-1);
    let index = 0;
    for (const m of months.values()) {
      for (const cell of m.cells) {
        for (const file of cell.fileIds) {
          if (countedIn[file] !== index) {
            countedIn[file] = index;
            m.files++;
          }
        }
      }
      index++;
    }
    const keys = [...months.keys()].sort((a, b) => a - b);
    const max = keys.reduce((most, key) => Math.max(most, months.get(key).fn[0] + months.get(key).fn[1]), 0);
    return keys.map((key) => {
      const m = months.get(key), calls = m.fn[0] + m.fn[1];
      const pick = el("button", monthLabel(key), "month-pick");
      pick.type = "button";
      pick.addEventListener("click", () => {
        $("filter-month").value = String(key);
        pickMonth(key);
      });
      const label = el("td");
      label.append(pick);
      const bar = el("td", undefined, "barcell");
      bar.append(rowBar(calls, max, false));
      return [label, el("td", fmt(calls), "n"), el("td", fmt(m.fn[0]), "n"), el("td", fmt(m.fn[1]), "n"),
              el("td", fmt(m.files), "n"), bar];
    });
  }

  function currentFilter() {
    const from = dayOfInput($("filter-from").value);
    const to = dayOfInput($("filter-to").value);
    return {
      name: Number($("filter-name").value || -1),
      checks: $("filter-checks").checked,
      fromHour: from === null ? -Infinity : from * 24,
      toHour: to === null ? Infinity : to * 24 + 23,
    };
  }
  const compareText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

  // The cells as the views read them: each one's counts per file name as
  // two arrays (its file ids, and their counts) in place of a map, which
  // every view would otherwise walk entry by entry, and which holds several
  // times the memory.
  function packed(cells) {
    for (const cell of cells) {
      const ids = new Uint32Array(cell.files.size), counts = new Float64Array(cell.files.size);
      let k = 0;
      for (const [file, n] of cell.files) {
        ids[k] = file;
        counts[k++] = n;
      }
      cell.fileIds = ids;
      cell.fileCounts = counts;
      cell.files = null;
    }
    return cells;
  }

  // ---- Summary of the records that pass the filters, from the cells ----
  function summarise(filter) {
    const s = {
      total: 0, fn: [0, 0], minMs: Infinity, maxMs: -Infinity, minHour: Infinity, maxHour: -Infinity,
      hours: new Map(), names: new Uint32Array(data.names.length),
      files: new Uint32Array(data.files.length), tones: new Map(), checks: 0,
    };
    const fromDay = Math.floor(filter.fromHour / 24), toDay = Math.floor(filter.toHour / 24);
    for (const cell of data.cells) {
      if (cell.day < fromDay || cell.day > toDay) continue;
      if (filter.name >= 0 && cell.name !== filter.name) continue;
      const calls = cell.fn[0] + cell.fn[1];
      if (cell.check) {
        s.checks += calls;
        if (!filter.checks) continue;
      }
      s.total += calls;
      s.fn[0] += cell.fn[0];
      s.fn[1] += cell.fn[1];
      if (cell.minMs < s.minMs) s.minMs = cell.minMs;
      if (cell.maxMs > s.maxMs) s.maxMs = cell.maxMs;
      for (let h = 0; h < 24; h++) {
        if (!cell.hours[h]) continue;
        const hour = cell.day * 24 + h;
        if (hour < s.minHour) s.minHour = hour;
        if (hour > s.maxHour) s.maxHour = hour;
        s.hours.set(hour, (s.hours.get(hour) || 0) + cell.hours[h]);
      }
      s.names[cell.name] += calls;
      const ids = cell.fileIds, counts = cell.fileCounts, files = s.files;
      for (let k = 0; k < ids.length; k++) files[ids[k]] += counts[k];
      for (const [tone, n] of cell.tones) s.tones.set(tone, (s.tones.get(tone) || 0) + n);
    }
    return s;
  }

  // ---- Drawing ----
  function niceMax(value) {
    if (value <= 5) return Math.max(1, value);
    const power = Math.pow(10, Math.floor(Math.log10(value)));
    for (const step of [1, 2, 2.5, 5, 10]) if (step * power >= value) return step * power;
    return 10 * power;
  }
  // A bar chart of counts with the labels under it; every bar has its exact
  // figure as a tooltip.
  function barChart(labels, values) {
    const width = 760, height = 240, left = 52, right = 8, top = 10, bottom = 44;
    const plotW = width - left - right, plotH = height - top - bottom;
    const max = niceMax(values.reduce((a, b) => Math.max(a, b), 0));
    const svg = svgEl("svg", { viewBox: `0 0 ${width} ${height}`, role: "img" });
    for (let k = 0; k <= 4; k++) {
      const v = (max * k) / 4, y = top + plotH - (plotH * k) / 4;
      svg.append(svgEl("line", { x1: left, x2: width - right, y1: y, y2: y, class: k ? "gridline" : "axis" }));
      svg.append(svgEl("text", { x: left - 6, y: y + 4, "text-anchor": "end" }, Number.isInteger(v) ? fmt(v) : ""));
    }
    const n = Math.max(1, values.length), slot = plotW / n;
    const every = Math.ceil(n / 12);
    values.forEach((value, i) => {
      const h = (plotH * value) / max;
      const bar = svgEl("rect", {
        x: left + i * slot + slot * 0.12, y: top + plotH - h,
        width: Math.max(0.5, slot * 0.76), height: h, class: "bar",
      });
      bar.append(svgEl("title", {}, `${labels[i]}: ${fmt(value)}`));
      svg.append(bar);
      if (i % every === 0) {
        svg.append(svgEl("text", { x: left + i * slot + slot / 2, y: height - bottom + 16, "text-anchor": "middle" }, labels[i]));
      }
    });
    return svg;
  }
  // A thin horizontal bar for a table row.
  function rowBar(value, max, alt) {
    const svg = svgEl("svg", { viewBox: "0 0 100 10", preserveAspectRatio: "none", "aria-hidden": "true" });
    svg.append(svgEl("rect", { x: 0, y: 1, height: 8, width: max ? (100 * value) / max : 0, class: alt ? "bar alt" : "bar" }));
    return svg;
  }
  function fillTable(id, rows) {
    const body = $(id).tBodies[0];
    body.replaceChildren();
    for (const cells of rows) {
      const tr = document.createElement("tr");
      for (const cell of cells) tr.append(cell);
      body.append(tr);
    }
  }
  // The ranked table of a field: the top rows, the rest summed in one row.
  function rankedRows(counts, texts) {
    const ids = ranked(counts, texts);
    const max = ids.length ? counts[ids[0]] : 0;
    const rows = ids.slice(0, TOP).map((id) => {
      const bar = el("td", undefined, "barcell");
      bar.append(rowBar(counts[id], max, false));
      return [el("td", texts[id] === "" ? t("empty") : texts[id], "text"), el("td", fmt(counts[id]), "n"), bar];
    });
    if (ids.length > TOP) {
      let rest = 0;
      for (const id of ids.slice(TOP)) rest += counts[id];
      const bar = el("td", undefined, "barcell");
      bar.append(rowBar(rest, Math.max(max, rest), true));
      const label = el("td", t("rest", fmt(ids.length - TOP)), "text rest");
      rows.push([label, el("td", fmt(rest), "n"), bar]);
    }
    return { rows, distinct: ids.length };
  }

  // ---- The library's folder ----
  // Keeps the samples of a folder's list of relative paths, in name order,
  // each with its sub-folder; nothing of a file but its name is asked for.
  function setLibrary(folder, paths, unlisted, started) {
    const samples = paths.filter(lib.isSample).sort(compareText);
    library = {
      folder, paths: samples, unlisted, others: paths.length - samples.length,
      folders: samples.map((path) => path.slice(0, Math.max(0, path.lastIndexOf("/")))),
    };
    matched = null;
    render();
    // From the folder given to the report drawn, for the benchmark.
    document.body.dataset.libraryMs = String(Math.round(performance.now() - started));
    document.body.dataset.library = String(samples.length);
  }
  // The names a picked folder holds, from the browser's list of it: each
  // path relative to the folder, the folder's own name first taken off.
  function libraryFromInput(files) {
    if (!files.length) return;
    const started = performance.now();
    const first = (files[0].webkitRelativePath || files[0].name).split("/");
    const paths = files.map((f) => {
      const names = (f.webkitRelativePath || f.name).split("/");
      return (names.length > 1 ? names.slice(1) : names).join("/");
    });
    setLibrary(first.length > 1 ? first[0] : "", paths, 0, started);
  }
  // The names under dropped folders, listed by their entries without ever
  // opening a file; a folder that cannot be listed is counted, not fatal.
  // With several folders dropped, paths start with each one's name.
  async function libraryFromEntries(folders) {
    const started = performance.now();
    const paths = [];
    let unlisted = 0;
    const walk = async (entry, prefix) => {
      const reader = entry.createReader();
      try {
        for (;;) {
          // The browser gives a folder's entries a batch at a time, until an empty one.
          const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
          if (!batch.length) break;
          for (const child of batch) {
            if (child.isDirectory) await walk(child, prefix + child.name + "/");
            else if (child.isFile) paths.push(prefix + child.name);
          }
        }
      } catch (e) {
        unlisted++;
      }
    };
    for (const folder of folders) await walk(folder, folders.length > 1 ? folder.name + "/" : "");
    setLibrary(folders.map((f) => f.name).join(", "), paths, unlisted, started);
  }

  // The names under a folder chosen with the browser's folder picker, by
  // its handles, never opening a file: a picker whose prompt asks to view
  // the files, where the file input's asks to upload them.
  async function libraryFromHandle(folder) {
    const started = performance.now();
    const paths = [];
    let unlisted = 0;
    const walk = async (handle, prefix) => {
      try {
        for await (const child of handle.values()) {
          if (child.kind === "directory") await walk(child, prefix + child.name + "/");
          else if (child.kind === "file") paths.push(prefix + child.name);
        }
      } catch (e) {
        unlisted++;
      }
    };
    await walk(folder, "");
    setLibrary(folder.name, paths, unlisted, started);
  }
  const folderPicker = () => (typeof window.showDirectoryPicker === "function" ? window.showDirectoryPicker : null);
  async function pickFolder() {
    const picker = folderPicker();
    if (picker) {
      let folder = null;
      try {
        folder = await picker.call(window, { mode: "read" });
      } catch (e) {
        if (e && e.name === "AbortError") return; // the author closed the picker
      }
      if (folder) return libraryFromHandle(folder);
    }
    $("library").click(); // no picker, or one the browser refused here
  }

  // The logged names matched to the folder's files, once for each pair of
  // a reading and a folder.
  function matchNow() {
    if (!matched || matched.data !== data || matched.library !== library) {
      matched = { data, library, match: lib.matchAll(library.paths, data.files) };
    }
    return matched.match;
  }

  // The library's views for the summary `s`: coverage, never used, rarely
  // used and the names that match no file.
  function renderLibrary(s) {
    const shown = library !== null;
    $("library-views").classList.toggle("hidden", !shown);
    if (!shown) {
      delete tables.never; delete tables.rarely; delete tables.unmatched;
      return;
    }
    const match = matchNow();
    const filterName = Number($("filter-name").value || -1);
    const shownName = (id) => (data.names[id] === "" ? t("empty") : data.names[id]);
    $("library-counted").textContent = filterName < 0 ? t("libraryAll")
      : t(chosen && chosen.name === filterName ? "libraryChosen" : "libraryCounted", shownName(filterName));
    const counted = lib.tally(match, s.files);
    const calls = counted.calls, all = library.paths.length;
    let used = 0;
    for (let i = 0; i < all; i++) if (calls[i] > 0) used++;
    $("library-name").textContent = t("libraryName", library.folder);
    $("coverage").textContent = t("coverage", fmt(used), fmt(all), all ? ((100 * used) / all).toFixed(1) : "0.0");
    $("coverage").dataset.used = String(used);
    $("match-summary").textContent = t("matchSummary", fmt(counted.unmatched.length), fmt(counted.shared),
      fmt(counted.ambiguous));

    // Never used, by sub-folder (the paths are kept in name order).
    const order = [];
    for (let i = 0; i < all; i++) if (!(calls[i] > 0)) order.push(i);
    if (neverDescending) order.reverse();
    const groups = new Map();
    for (const i of order) {
      const group = groups.get(library.folders[i]);
      if (group) group.push(i); else groups.set(library.folders[i], [i]);
    }
    const rows = [];
    const base = (folder, i) => library.paths[i].slice(folder === "" ? 0 : folder.length + 1);
    for (const [folder, members] of groups) {
      const head = el("th", folder === "" ? t("topFolder") : folder, "group");
      rows.push([head, el("td", fmt(members.length), "n group")]);
      for (const i of members) rows.push([el("td", base(folder, i), "text member"), el("td")]);
    }
    fillTable("never-table", rows);
    tables.never = () => {
      const csv = [[t("folder"), t("filename"), t("path")]];
      for (const [folder, members] of groups) for (const i of members) csv.push([folder, base(folder, i), library.paths[i]]);
      return csv;
    };
    $("never-count").textContent = t("neverCount", fmt(order.length), fmt(groups.size));
    $("never-count").dataset.count = String(order.length);
    $("never-sort").textContent = `${t("filename")} ${neverDescending ? "▼" : "▲"}`;
    $("never-sort").title = t("sortHint");

    // Rarely used: the files with calls, the fewest first.
    const usedFiles = [];
    for (let i = 0; i < all; i++) if (calls[i] > 0) usedFiles.push(i);
    usedFiles.sort((a, b) => calls[a] - calls[b] || compareText(library.paths[a], library.paths[b]));
    const most = usedFiles.reduce((m, i) => Math.max(m, calls[i]), 0);
    fillTable("rarely-table", usedFiles.slice(0, TOP).map((i) => {
      const bar = el("td", undefined, "barcell");
      bar.append(rowBar(calls[i], most, false));
      return [el("td", library.paths[i], "text"), el("td", fmt(calls[i]), "n"), bar];
    }));
    tables.rarely = () => [[t("path"), t("calls")]].concat(usedFiles.map((i) => [library.paths[i], calls[i]]));

    // The logged names that match no file, shown in full.
    const unmatched = counted.unmatched.sort((a, b) => s.files[b] - s.files[a] || compareText(data.files[a], data.files[b]));
    fillTable("unmatched-table", unmatched.map((id) =>
      [el("td", data.files[id] === "" ? t("empty") : data.files[id], "text"), el("td", fmt(s.files[id]), "n")]));
    tables.unmatched = () => [[t("filename"), t("calls")]].concat(unmatched.map((id) => [data.files[id], s.files[id]]));
    $("unmatched-count").textContent = t("unmatchedCount", fmt(unmatched.length));
  }
  function showLibraryStatus() {
    $("library-status").textContent = library
      ? t("libraryStatus", library.folder, fmt(library.paths.length), fmt(library.others)) +
        (library.unlisted ? t("unlisted", fmt(library.unlisted)) : "")
      : "";
  }

  // ---- A table's copy ----
  const CSV_NAMES = { top: "samples-top", never: "samples-never-used", rarely: "samples-rarely-used",
                      unmatched: "samples-unmatched" };
  // Saved through a link to a blob: URL of the page's own making. The
  // policy is left as strict as it is: a download is a navigation, which
  // no fetch directive governs, so neither script-src nor connect-src
  // names blob: (only worker-src does, for the workers' script).
  function saveCsv(which) {
    if (!tables[which]) return;
    const rows = tables[which]();
    const url = URL.createObjectURL(new Blob([lib.csvBytes(rows)], { type: "text/csv;charset=utf-8" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = `tandrevo-${CSV_NAMES[which]}.csv`;
    document.body.append(link);
    link.click();
    link.remove();
    // Revoked once the browser has surely begun the download.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
  // Copied as tab-separated text, which a spreadsheet pastes into cells.
  async function copyTable(which, said) {
    if (!tables[which]) return;
    try {
      await navigator.clipboard.writeText(lib.tabText(tables[which]()));
      said.textContent = t("copied");
    } catch (e) {
      said.textContent = t("copyFailed");
    }
  }
  for (const holder of document.querySelectorAll(".copy[data-table]")) {
    const which = holder.dataset.table;
    const copy = el("button"), save = el("button"), said = el("span", "", "muted");
    copy.type = save.type = "button";
    copy.dataset.t = "copy";
    save.dataset.t = "saveCsv";
    copy.dataset.copy = save.dataset.save = which;
    copy.addEventListener("click", () => copyTable(which, said));
    save.addEventListener("click", () => saveCsv(which));
    holder.append(copy, " ", save, " ", said);
  }

  // Where both logs and a library's folder are given, and the logs hold
  // more than one library: the filter is set, once for each pair, to the
  // library whose records match the folder's files in the most calls, so
  // that the folder's views count that library's use, not every library's.
  function chooseLibrary() {
    if (!data || !library || (chosen && chosen.data === data && chosen.library === library)) return;
    const match = matchNow();
    const hits = new Float64Array(data.names.length), calls = new Float64Array(data.names.length);
    for (const cell of data.cells) {
      if (cell.check) continue; // the author's own tries say nothing of which library the users use
      for (let k = 0; k < cell.fileIds.length; k++) {
        const n = cell.fileCounts[k];
        calls[cell.name] += n;
        if (match.filesOf[cell.fileIds[k]].length) hits[cell.name] += n;
      }
    }
    let best = -1, libraries = 0;
    for (let id = 0; id < calls.length; id++) if (calls[id] > 0) libraries++;
    for (let id = 0; id < hits.length && libraries > 1; id++) {
      if (hits[id] > 0 && (best < 0 || hits[id] > hits[best] || (hits[id] === hits[best] && calls[id] > calls[best]))) {
        best = id;
      }
    }
    chosen = { data, library, name: best };
    const select = $("filter-name");
    if (best >= 0 && [...select.options].some((option) => option.value === String(best))) select.value = String(best);
  }

  function render() {
    chooseLibrary();
    applyLanguage();
    showLibraryStatus();
    for (const said of document.querySelectorAll(".copy span")) said.textContent = "";
    if (!data) return;
    $("read-box").classList.remove("hidden");
    $("read-summary").textContent = t("readSummary", fmt(readState.files.length), fmt(readState.records),
      fmt(readState.skipped), readState.seconds.toFixed(1));
    fillTable("file-table", readState.files.map((f) => [
      el("td", f.name, "text"), el("td", fmt(f.records), "n"), el("td", fmt(f.skipped), "n"),
      el("td", f.failed ? t("unreadable") : "", f.failed ? "error" : ""),
    ]));
    $("report").classList.remove("hidden");
    $("filter-name").options[0].textContent = t("all");

    const filter = currentFilter();
    const s = summarise(filter);
    const month = shownMonth();
    $("filter-month").value = month === null ? "" : month;
    if (month === null) $("filter-month").selectedIndex = -1; // a period of one's own
    $("filter-month").options[0].textContent = t("allMonths");
    fillTable("month-table", monthRows(filter.name, filter.checks));
    $("checks-note").textContent = !s.checks ? "" : t(filter.checks ? "checksCounted" : "checksLeftOut", fmt(s.checks));
    const select = $("filter-name");
    $("printed-filter").textContent = t("printedFilter",
      select.options[select.selectedIndex] ? select.options[select.selectedIndex].textContent : t("all"),
      $("filter-from").value || "…", $("filter-to").value || "…");
    $("total").textContent = fmt(s.total);
    $("range").textContent = s.total ? `${stamp(s.minMs)} – ${stamp(s.maxMs)}` : t("none");
    FUNCTIONS.forEach((name, k) => {
      const pct = s.total ? ((100 * s.fn[k]) / s.total).toFixed(1) : "0.0";
      $("share-" + name).textContent = `${fmt(s.fn[k])} (${pct}%)`;
    });

    // Per hour while the records span less than two days, else per day (per
    // month or year only when days would be too many to draw); empty hours
    // and days are shown as such.
    let unit = "hour";
    if (s.total && s.maxMs - s.minMs >= 2 * DAY_MS) {
      const days = Math.floor(s.maxHour / 24) - Math.floor(s.minHour / 24) + 1;
      unit = days <= MAX_BARS ? "day" : (days / 30.4 <= MAX_BARS ? "month" : "year");
    }
    const buckets = new Map();
    for (const [hour, count] of s.hours) {
      const key = bucketOf(unit, hour);
      buckets.set(key, (buckets.get(key) || 0) + count);
    }
    const keys = [], values = [];
    if (s.total) {
      for (let k = bucketOf(unit, s.minHour); k <= bucketOf(unit, s.maxHour); k++) {
        keys.push(k);
        values.push(buckets.get(k) || 0);
      }
    }
    const labels = keys.map((k) => bucketLabel(unit, k));
    $("time-title").textContent = t("per-" + unit);
    $("time-head").textContent = t(unit);
    $("time-chart").replaceChildren(barChart(labels, values));
    $("time-table").dataset.unit = unit;
    fillTable("time-table", labels.map((label, i) => [el("td", label), el("td", fmt(values[i]), "n")]));

    // A host's whole path, with the folders above the library, under the
    // name of its sample.
    if (!grouped || grouped.data !== data) grouped = { data, under: lib.shownUnder(data.files) };
    const fileCounts = lib.countsShown(grouped.under, s.files);
    const samples = rankedRows(fileCounts, data.files);
    $("samples-distinct").textContent = t("distinct", fmt(samples.distinct));
    $("samples-distinct").dataset.count = String(samples.distinct);
    fillTable("samples-table", samples.rows);
    tables.top = () => [[t("filename"), t("calls")]].concat(
      ranked(fileCounts, data.files).map((id) => [data.files[id], fileCounts[id]]));
    renderLibrary(s);
    fillTable("libraries-table", rankedRows(s.names, data.names).rows);

    const tones = toneBars(s.tones);
    $("tone-chart").replaceChildren(barChart(tones.labels, tones.values));
    fillTable("tone-table", tones.labels.map((label, i) => [el("td", label, "n"), el("td", fmt(tones.values[i]), "n")]));
  }

  // The tone histogram: one bar per value, the values in between shown as
  // empty bars while the range is narrow; over a wide range only the values
  // present, and over very many of them equal ranges of values.
  function toneBars(counts) {
    const tones = [...counts.keys()].sort((a, b) => a - b);
    if (!tones.length) return { labels: [], values: [] };
    const low = tones[0], high = tones[tones.length - 1];
    if (high - low < 128) {
      const labels = [], values = [];
      for (let v = low; v <= high; v++) { labels.push(String(v)); values.push(counts.get(v) || 0); }
      return { labels, values };
    }
    if (tones.length <= MAX_TONE_BARS) {
      return { labels: tones.map(String), values: tones.map((v) => counts.get(v)) };
    }
    const width = Math.ceil((high - low + 1) / MAX_TONE_BARS);
    const labels = [], values = [];
    for (let start = low; start <= high; start += width) {
      labels.push(`${start}–${Math.min(high, start + width - 1)}`);
      values.push(0);
    }
    for (const [v, count] of counts) values[Math.floor((v - low) / width)] += count;
    return { labels, values };
  }

  function bucketOf(unit, hour) {
    if (unit === "hour") return hour;
    const day = Math.floor(hour / 24);
    if (unit === "day") return day;
    const date = new Date(day * DAY_MS);
    return unit === "month" ? date.getUTCFullYear() * 12 + date.getUTCMonth() : date.getUTCFullYear();
  }
  function bucketLabel(unit, key) {
    if (unit === "hour") return hourLabel(key);
    if (unit === "day") return dayLabel(key);
    const year = (y) => String(y).padStart(4, "0");
    if (unit === "month") return `${year(Math.floor(key / 12))}-${pad((key % 12) + 1)}`;
    return year(key);
  }

  function applyLanguage() {
    document.documentElement.lang = lang;
    document.title = t("title");
    for (const node of document.querySelectorAll("[data-t]")) node.textContent = t(node.dataset.t);
    $("folder-ask").textContent = t(folderPicker() ? "askView" : "askUpload");
    for (const button of document.querySelectorAll("[data-lang]")) {
      button.setAttribute("aria-pressed", String(button.dataset.lang === lang));
    }
  }

  // ---- Wiring ----
  for (const button of document.querySelectorAll("[data-lang]")) {
    button.addEventListener("click", () => { lang = button.dataset.lang; render(); });
  }
  $("files").addEventListener("change", (event) => {
    const files = [...event.target.files];
    if (files.length) readFiles(files);
  });
  $("library").addEventListener("change", (event) => libraryFromInput([...event.target.files]));
  $("pick-folder").addEventListener("click", pickFolder);
  $("stop-reading").addEventListener("click", stopReading);
  $("never-sort").addEventListener("click", () => { neverDescending = !neverDescending; render(); });
  const drop = $("drop");
  document.addEventListener("dragover", (event) => { event.preventDefault(); drop.classList.add("over"); });
  document.addEventListener("dragleave", () => drop.classList.remove("over"));
  // A dropped folder is the library's; dropped files are logs. The entries
  // are taken while the drop lasts: the browser lets go of them after.
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    const transfer = event.dataTransfer;
    const items = transfer && transfer.items ? [...transfer.items].filter((item) => item.kind === "file") : [];
    const entries = items.map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null));
    const folders = entries.filter((entry) => entry && entry.isDirectory);
    const files = [...(transfer ? transfer.files : [])].filter((f, k) => !(entries[k] && entries[k].isDirectory));
    if (folders.length) libraryFromEntries(folders);
    if (files.length) readFiles(files);
  });
  // For the benchmark: from a change of a filter to the next frame, drawn.
  const answered = (event, key) =>
    requestAnimationFrame(() => { document.body.dataset[key] = String(Math.round(performance.now() - event.timeStamp)); });
  for (const id of ["filter-name", "filter-from", "filter-to", "filter-checks"]) {
    $(id).addEventListener("change", (event) => {
      render();
      answered(event, "filterMs");
    });
  }
  $("filter-month").addEventListener("change", () =>
    pickMonth($("filter-month").value === "" ? null : Number($("filter-month").value)));
  $("filter-reset").addEventListener("click", () => {
    $("filter-name").value = "-1";
    $("filter-from").value = "";
    $("filter-to").value = "";
    $("filter-checks").checked = false;
    render();
  });
  render();
  document.body.dataset.state = "ready";
})();
