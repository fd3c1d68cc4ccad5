<?php
// A receiver for the Tandrevo plugin, for shared hosting: upload this one
// file and point plugin.txt's `url` at it (url=/path/receive.php).
//
// It takes the plugin's form POST (function, name, filename, tone; UTF-8,
// form-urlencoded), checks it, appends one JSON line per request to the log
// file below and answers 200 "ok". A bad form gets 400, a GET 405, a body
// over 64 KiB 413. Every answer carries a Content-Length and none is a
// redirect: the plugin shows a message for a reply without one.

// Where accepted requests go: one JSON object per line. Keep it out of the
// web root if the host allows, or protect it (it holds what users sent).
const TANDREVO_LOG = __DIR__ . '/tandrevo-log.jsonl';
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

// Appends one line under an exclusive lock: requests arrive at once.
function tandrevo_log(array $record): bool {
    $line = json_encode($record, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES) . "\n";
    $log = fopen(TANDREVO_LOG, 'ab');
    if ($log === false) {
        return false;
    }
    $written = false;
    if (flock($log, LOCK_EX)) {
        $written = fwrite($log, $line) === strlen($line);
        fflush($log);
        flock($log, LOCK_UN);
    }
    fclose($log);
    return $written;
}

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    header('Allow: POST');
    tandrevo_answer(405, 'send the plugin\'s form by POST');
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
if (!tandrevo_log($record)) {
    tandrevo_answer(500, 'cannot write the log');
}
tandrevo_answer(200, 'ok');
