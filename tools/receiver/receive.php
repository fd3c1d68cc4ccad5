<?php
// A receiver for the Tandrevo plugin, for shared hosting: upload this one
// file and point plugin.txt's `url` at it (url=/path/receive.php).
//
// It takes the plugin's form POST (function, name, filename, tone; UTF-8,
// form-urlencoded), checks it, appends one JSON line per request to the log
// file below and answers 200 "ok". A bad form gets 400, a GET 405, a body
// over 64 KiB 413. Every answer carries a Content-Length and none is a
// redirect: the plugin shows a message for a reply without one.

// Where accepted requests go: one JSON object per line, in the folder
// "tandrevo-data" beside this script, in a file whose name holds a random
// part made on first use ("log-<32 hex digits>.jsonl"). The log holds what
// users sent, and it is kept from the web three ways at once, so that it
// stays private on every server this script runs on:
// - the folder's .htaccess denies every request (Apache reading .htaccess);
// - the folder's empty index.html stands in for a listing of its files;
// - the file's name cannot be guessed (servers that read no .htaccess,
//   such as nginx or PHP's built-in server).
// A log of an earlier version ("tandrevo-log.jsonl" beside this script,
// readable by anyone) is moved into the folder on first use, as
// "upgraded-<32 hex digits>.jsonl".
const TANDREVO_DATA = __DIR__ . '/tandrevo-data';
const TANDREVO_OLD_LOG = __DIR__ . '/tandrevo-log.jsonl';
const TANDREVO_DENY_ALL = "# Tandrevo: the log in this folder is private.\n"
    . "<IfModule mod_authz_core.c>\n    Require all denied\n</IfModule>\n"
    . "<IfModule !mod_authz_core.c>\n    Order allow,deny\n    Deny from all\n</IfModule>\n";
const TANDREVO_MAX_BODY = 65536;
const TANDREVO_FIELDS = ['function', 'name', 'filename', 'tone'];
const TANDREVO_FUNCTIONS = ['getfrqdata', 'getpcmdata'];

function tandrevo_answer(int $status, string $text): void {
    // A compressed answer goes out chunked, without Content-Length.
    if (function_exists('apache_setenv')) {
        apache_setenv('no-gzip', '1');
    }
    ini_set('zlib.output_compression', '0');
    $body = $text . "\n";
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    header('Content-Length: ' . strlen($body));
    header('Cache-Control: no-store');
    echo $body;
    exit;
}

// One field of a form-urlencoded body: '+' is a space, %XX a byte; UTF-8.
function tandrevo_decode(string $raw): ?string {
    if (preg_match('/%(?![0-9A-Fa-f]{2})/', $raw)) {
        return null;
    }
    $text = urldecode($raw);
    return preg_match('//u', $text) === 1 ? $text : null;  // valid UTF-8
}

// The plugin's four fields, or a string saying what is wrong.
function tandrevo_parse(string $body) {
    if (!preg_match('/\A[A-Za-z0-9%+=&._~*-]*\z/', $body)) {
        return 'body holds bytes that a form-urlencoded body never has';
    }
    $fields = [];
    foreach (explode('&', $body) as $part) {
        $pair = explode('=', $part, 2);
        if (count($pair) !== 2) {
            return 'field without "="';
        }
        $key = tandrevo_decode($pair[0]);
        $value = tandrevo_decode($pair[1]);
        if ($key === null || $value === null) {
            return 'bad percent escape or not UTF-8';
        }
        if (!in_array($key, TANDREVO_FIELDS, true)) {
            return 'unknown field';
        }
        if (array_key_exists($key, $fields)) {
            return 'field given twice: ' . $key;
        }
        $fields[$key] = $value;
    }
    foreach (TANDREVO_FIELDS as $field) {
        if (!array_key_exists($field, $fields)) {
            return 'missing field: ' . $field;
        }
    }
    if (!in_array($fields['function'], TANDREVO_FUNCTIONS, true)) {
        return 'unknown function';
    }
    if (!preg_match('/\A-?[0-9]{1,10}\z/', $fields['tone'])
        || (float)$fields['tone'] < -2147483648.0 || (float)$fields['tone'] > 2147483647.0) {
        return 'tone is not a 32-bit whole number';
    }
    $fields['tone'] = (int)$fields['tone'];
    return $fields;
}

function tandrevo_secret(): string {
    return bin2hex(random_bytes(16));
}

// Writes `$bytes` to `$path` unless the file is there already.
function tandrevo_put_once(string $path, string $bytes): bool {
    return is_file($path) || file_put_contents($path, $bytes, LOCK_EX) === strlen($bytes);
}

// Returns the log's path in the data folder, or null while there is none.
// (Not glob(): the folder's own path may hold its wildcard characters.)
function tandrevo_find_log(): ?string {
    foreach (scandir(TANDREVO_DATA) ?: [] as $name) {
        if (preg_match('/\Alog-[0-9a-f]{32}\.jsonl\z/', $name)) {
            return TANDREVO_DATA . '/' . $name;
        }
    }
    return null;
}

// Returns the log's path, made with its folder on first use; or null, with
// `$error` saying why there is none.
function tandrevo_log_path(?string &$error): ?string {
    $error = null;
    // Every form after the first finds its log at once: the folder is set
    // up only while there is none.
    $found = is_dir(TANDREVO_DATA) ? tandrevo_find_log() : null;
    if ($found !== null) {
        return $found;
    }
    if (!is_dir(TANDREVO_DATA) && !@mkdir(TANDREVO_DATA) && !is_dir(TANDREVO_DATA)) {
        $error = 'cannot create the folder tandrevo-data beside the script';
        return null;
    }
    if (!tandrevo_put_once(TANDREVO_DATA . '/.htaccess', TANDREVO_DENY_ALL)
        || !tandrevo_put_once(TANDREVO_DATA . '/index.html', '')) {
        $error = 'cannot write into the folder tandrevo-data';
        return null;
    }
    // Requests arrive at once: one of them names the log, under a lock.
    $lock = @fopen(TANDREVO_DATA . '/.lock', 'c');
    if ($lock === false || !flock($lock, LOCK_EX)) {
        $error = 'cannot lock tandrevo-data/.lock';
        return null;
    }
    $found = tandrevo_find_log();
    $path = $found ?? TANDREVO_DATA . '/log-' . tandrevo_secret() . '.jsonl';
    $made = $found !== null || tandrevo_put_once($path, '');
    if ($made && is_file(TANDREVO_OLD_LOG)) {
        @rename(TANDREVO_OLD_LOG, TANDREVO_DATA . '/upgraded-' . tandrevo_secret() . '.jsonl');
    }
    flock($lock, LOCK_UN);
    fclose($lock);
    if (!$made) {
        $error = 'cannot create a log file in tandrevo-data';
        return null;
    }
    return $path;
}

// Appends the record as one whole line under an exclusive lock (requests
// arrive at once); returns null, or a string saying why it was not written.
function tandrevo_log(array $record): ?string {
    // A request path that is not UTF-8 must not make the record unwritable:
    // such bytes are logged as U+FFFD.
    $json = json_encode($record, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE);
    if ($json === false) {
        return 'cannot encode the record: ' . json_last_error_msg();
    }
    $path = tandrevo_log_path($error);
    if ($path === null) {
        return $error;
    }
    $line = $json . "\n";
    $log = @fopen($path, 'a+b');
    if ($log === false) {
        return 'cannot open the log for appending';
    }
    $written = false;
    if (flock($log, LOCK_EX)) {
        // A line torn by an earlier crash must not swallow this record.
        $size = fstat($log)['size'];
        if ($size > 0 && fseek($log, $size - 1) === 0 && fread($log, 1) !== "\n") {
            $line = "\n" . $line;
        }
        $written = fwrite($log, $line) === strlen($line);
        fflush($log);
        flock($log, LOCK_UN);
    }
    fclose($log);
    return $written ? null : 'cannot append to the log';
}

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    // What a browser shows on opening this script: it is up, and whether it
    // can keep a log. The log's own name is not told.
    $path = tandrevo_log_path($error);
    if ($path !== null && !is_writable($path)) {
        $error = 'the log file in tandrevo-data is read-only';
    }
    $state = $error === null
        ? 'the log is writable (in the folder tandrevo-data beside this script)'
        : 'the log is NOT writable: ' . $error;
    header('Allow: POST');
    tandrevo_answer(405, "Tandrevo receiver: send the plugin's form by POST.\n" . $state);
}
$length = $_SERVER['CONTENT_LENGTH'] ?? '';
if (!preg_match('/\A[0-9]+\z/', (string)$length)) {
    tandrevo_answer(411, 'a Content-Length is required');
}
if ((int)$length > TANDREVO_MAX_BODY) {
    tandrevo_answer(413, 'body over ' . TANDREVO_MAX_BODY . ' bytes');
}
$body = (string)file_get_contents('php://input', false, null, 0, TANDREVO_MAX_BODY + 1);
$fields = tandrevo_parse($body);
if (is_string($fields)) {
    tandrevo_answer(400, $fields);
}
$record = ['time' => (new DateTime())->format('Y-m-d\TH:i:s.vP'), 'path' => $_SERVER['REQUEST_URI'] ?? ''] + $fields;
$failure = tandrevo_log($record);
if ($failure !== null) {
    tandrevo_answer(500, 'the form was not logged: ' . $failure);
}
tandrevo_answer(200, 'ok');
