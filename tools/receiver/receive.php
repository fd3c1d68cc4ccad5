<?php
// A receiver for the Tandrevo plugin, for shared hosting: upload this one
// file and point plugin.txt's `url` at it (url=/path/receive.php).
//
// It takes the plugin's form POST (function, name, filename, tone; UTF-8,
// form-urlencoded), checks it and appends one JSON line per request to the
// log file below, as a whole line or not at all.
//
// Every answer to a POST has an empty body: the plugin shows a message for a
// reply without a Content-Length, and Apache 2.4.59 and later drop the
// length a script sets itself when PHP runs through FastCGI (PHP-FPM) or
// CGI, but still send "Content-Length: 0" for an empty body under FastCGI.
// The header "X-Tandrevo" says what became of the form: "logged" (200), or
// "not logged: REASON" (400 not the plugin's form or a body shorter than its
// length, 411 no length, 413 a body over 64 KiB, 500 the log could not be
// written, 507 a limit below was reached; 200 with the reason where PHP runs
// as CGI under Apache, see tandrevo_cgi_answer_file). None is a redirect.
// Every other method gets 405.
//
// Opened in a browser (a GET, answered 405), it says whether it can keep
// its log, and posts to its own address once, as the plugin would, to see
// whether the plugin's forms reach it and get their answers with a length;
// then what to write: plugin.txt's three lines for this script, or the line
// that exempts it from an "always HTTPS" rule. It tells states, not sizes,
// nor any path of the server: anyone may open it. Once the site's owner has
// made the folder it names beside it, tandrevo-setup-ok and a code of the
// owner's browser (TANDREVO_SETUP_PROOF), it also offers that browser to
// write that rule's part into .htaccess itself (tandrevo_setup).

// So that the log cannot fill the site's disk, forms are not logged (507)
// while this month's file has reached TANDREVO_MONTH_LIMIT_MB, the log's
// files together TANDREVO_TOTAL_LIMIT_MB, or while the disk has less than
// TANDREVO_MIN_FREE_MB free (0: no such limit). The month's limit leaves
// twice the month of a library in heavy use (the receivers guide's figures,
// measured in its test). The total suits a small rental plan, which has a few GiB to
// spare, and holds a year of a library called 30,000 times a day. The floor
// leaves the site room to go on. A rental host's quota is not seen by PHP.
const TANDREVO_MONTH_LIMIT_MB = 1024;
const TANDREVO_TOTAL_LIMIT_MB = 2048;
const TANDREVO_MIN_FREE_MB = 256;
// A month's file is deleted when it is this many months old (0: never): the
// current month and the eleven before it stay, and older records go after
// twelve months, as the readme's sample text tells the library's users.
const TANDREVO_KEEP_MONTHS = 12;

// Where accepted requests go: one JSON object per line, in the folder
// "tandrevo-data" beside this script, a file per month whose name holds a
// random part made on first use ("log-<32 hex digits>-2026-12.jsonl"; the
// record's time is UTC, and its month the one that time is written in, as
// for the other receivers). A log of the version
// before ("log-<32 hex digits>.jsonl") is left as it is. The log holds what
// users sent, and it is kept from the web three ways at once, so that it
// stays private on every server this script runs on:
// - the folder's .htaccess denies every request (Apache reading .htaccess);
// - the folder's empty index.html stands in for a listing of its files;
// - the file's name cannot be guessed (servers that read no .htaccess,
//   such as nginx or PHP's built-in server).
// A log of an earlier version ("tandrevo-log.jsonl" beside this script,
// readable by anyone) is moved into the folder on first use, as
// "upgraded-<32 hex digits>.jsonl", by the first request that can.
// The release's version, written in when the zip is made; "source" where
// the script runs from the source tree.
const TANDREVO_VERSION = 'source';
const TANDREVO_DATA = __DIR__ . '/tandrevo-data';
const TANDREVO_OLD_LOG = __DIR__ . '/tandrevo-log.jsonl';
const TANDREVO_DENY_ALL = "# Tandrevo: the log in this folder is private.\n"
    . "<IfModule mod_authz_core.c>\n    Require all denied\n</IfModule>\n"
    . "<IfModule !mod_authz_core.c>\n    Order allow,deny\n    Deny from all\n</IfModule>\n";
const TANDREVO_MAX_BODY = 65536;
// The empty file beside this script whose serving answers a POST where PHP
// runs as CGI under Apache (tandrevo_cgi_answer_file).
const TANDREVO_ANSWER_FILE = 'tandrevo-answer.txt';
const TANDREVO_PROBE_SECONDS = 3;
const TANDREVO_FIELDS = ['function', 'name', 'filename', 'tone'];
const TANDREVO_FUNCTIONS = ['getfrqdata', 'getpcmdata'];
// The monitor's address is this script's with this query, for an uptime
// monitor: it answers whether a form would be logged now, asking the limits
// for the room of this many bytes (a form's record is smaller).
const TANDREVO_MONITOR_QUERY = 'monitor';
const TANDREVO_MONITOR_ROOM = 1024;
// Why the log cannot be kept where this month's file belongs to another user
// than PHP runs as: left by PHP before the host's PHP mode was changed.
const TANDREVO_FOREIGN_LOG = "this month's log file in tandrevo-data (its name ends in -YYYY-MM.jsonl) belongs to"
    . ' another user, and PHP as it runs now cannot write it: it was made by PHP before its mode was changed.'
    . ' Download that file with the file manager, then delete it; the next form makes it again';

// PHP's own warnings name this script's file, and a host that shows them
// (display_errors on, as many cheap plans leave it) would put that path of
// the server into the page or a form's answer for anyone; they still go to
// the host's error log.
ini_set('display_errors', '0');

function tandrevo_send(int $status, string $body, array $headers): void {
    // A compressed answer goes out chunked, without Content-Length.
    if (function_exists('apache_setenv')) {
        apache_setenv('no-gzip', '1');
    }
    ini_set('zlib.output_compression', '0');
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    header('Content-Length: ' . strlen($body));
    header('Cache-Control: no-store');
    foreach ($headers as $line) {
        header($line);
    }
    echo $body;
    exit;
}

// The header line X-Tandrevo saying `$result`: printable ASCII only (a
// header cannot carry more), at most 200 characters.
function tandrevo_result_header(string $result): string {
    return 'X-Tandrevo: ' . preg_replace('/[^\x20-\x7e]/', '?', substr($result, 0, 200));
}

// The answer to a POST: an empty body, what became of the form in a header.
function tandrevo_reply(int $status, ?string $reason = null): void {
    $result = tandrevo_result_header($reason === null ? 'logged' : 'not logged: ' . $reason);
    $answer = tandrevo_cgi_answer_file();
    if ($answer !== null) {
        tandrevo_send_as_file($answer, $result);
    }
    tandrevo_send($status, '', [$result]);
}

// Under Apache with PHP as CGI (php-cgi through Action, often by suEXEC, or
// through mod_fcgid, where it does no harm),
// Apache 2.4.59 and later send even an empty answer of a script without a
// length, and the plugin shows two boxes for every call. A CGI answer of
// status 200 with a local Location is served by Apache itself, as the file
// at that path, with its length, and the script's other headers kept: there
// every answer to a POST goes that way, a refused form's too (its status is
// then 200, and X-Tandrevo still says why it was not logged), since the
// plugin never looks at a status but shows boxes for a missing length.
// Elsewhere such an answer is no help (PHP's built-in server drops the
// length, nginx makes a redirect of it), so it is used there only. Returns
// the public path of the empty file the answer is served from, made beside
// this script; null where answers go as they are.
function tandrevo_cgi_answer_file(): ?string {
    if (PHP_SAPI !== 'cgi-fcgi' || strncmp((string)($_SERVER['SERVER_SOFTWARE'] ?? ''), 'Apache', 6) !== 0) {
        return null;
    }
    // SCRIPT_NAME may be the CGI wrapper's path; these are the script's own.
    $self = (string)($_SERVER['REDIRECT_URL'] ?? $_SERVER['PHP_SELF'] ?? '');
    if (substr($self, -strlen(basename(__FILE__))) !== basename(__FILE__)
        || !tandrevo_put_exactly(__DIR__ . '/' . TANDREVO_ANSWER_FILE, '')) {
        return null;
    }
    $folder = substr($self, 0, -strlen(basename(__FILE__)));
    return implode('/', array_map('rawurlencode', explode('/', $folder))) . TANDREVO_ANSWER_FILE;
}

// Ends the request with status 200 and `$file` served in its place.
function tandrevo_send_as_file(string $file, string $result): void {
    header('Cache-Control: no-store');
    header($result);
    header('Location: ' . $file, true, 200);
    exit;
}

// One field of a form-urlencoded body: '+' is a space, %XX a byte; UTF-8.
// Returns null with `$error` saying why it is none.
function tandrevo_decode(string $raw, ?string &$error): ?string {
    if (preg_match('/%(?![0-9A-Fa-f]{2})/', $raw)) {
        $error = 'bad percent escape';
        return null;
    }
    $text = urldecode($raw);
    if (preg_match('//u', $text) !== 1) {
        $error = 'not UTF-8';
        return null;
    }
    return $text;
}

// The plugin's four fields in the log's order, or a string saying what is
// wrong. A field's name is checked before its value is decoded.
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
        $key = tandrevo_decode($pair[0], $error);
        if ($key === null) {
            return $error;
        }
        if (!in_array($key, TANDREVO_FIELDS, true)) {
            return 'unknown field';
        }
        if (array_key_exists($key, $fields)) {
            return 'field given twice: ' . $key;
        }
        $fields[$key] = tandrevo_decode($pair[1], $error);
        if ($fields[$key] === null) {
            return $error;
        }
    }
    $ordered = [];
    foreach (TANDREVO_FIELDS as $field) {
        if (!array_key_exists($field, $fields)) {
            return 'missing field: ' . $field;
        }
        $ordered[$field] = $fields[$field];
    }
    if (!in_array($ordered['function'], TANDREVO_FUNCTIONS, true)) {
        return 'unknown function';
    }
    if (!preg_match('/\A-?[0-9]{1,10}\z/', $ordered['tone'])
        || (float)$ordered['tone'] < -2147483648.0 || (float)$ordered['tone'] > 2147483647.0) {
        return 'tone is not a 32-bit whole number';
    }
    $ordered['tone'] = (int)$ordered['tone'];
    return $ordered;
}

// The request's path as the client sent it, as UTF-8: each byte that is not
// part of a UTF-8 sequence, or the longest start of one that breaks off,
// becomes one U+FFFD, as browsers and the other receivers decode it. (The
// run of whole sequences is possessive: a backtracking one exhausts PCRE's
// stack on a path of some kilobytes.)
function tandrevo_utf8_path(string $raw): string {
    return preg_replace_callback('/((?:[\x00-\x7F]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]'
        . '|[\xE1-\xEC\xEE\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}'
        . '|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2})++)'
        . '|\xE0[\xA0-\xBF]?|[\xE1-\xEC\xEE\xEF][\x80-\xBF]?|\xED[\x80-\x9F]?|\xF0(?:[\x90-\xBF][\x80-\xBF]?)?'
        . '|[\xF1-\xF3](?:[\x80-\xBF][\x80-\xBF]?)?|\xF4(?:[\x80-\x8F][\x80-\xBF]?)?|./s',
        function (array $m): string {
            return ($m[1] ?? '') !== '' ? $m[1] : "\u{FFFD}";
        }, $raw);
}

// The time a record is stamped with: UTC to the millisecond, as every
// receiver writes it, so that a record's month is the same whichever
// receiver logged it.
function tandrevo_record_time(): string {
    return (new DateTime('now', new DateTimeZone('UTC')))->format('Y-m-d\TH:i:s.v\Z');
}

function tandrevo_secret(): string {
    return bin2hex(random_bytes(16));
}

// Writes `$bytes` to `$path` unless the file is there already. Never
// truncates: the log made here may be found by its name and appended to by
// another request at once, and file_put_contents() with LOCK_EX opens, locks
// and only then empties the file, taking such a record with it.
function tandrevo_put_once(string $path, string $bytes): bool {
    $file = @fopen($path, 'xb');
    if ($file === false) {
        return is_file($path);
    }
    $written = fwrite($file, $bytes) === strlen($bytes);
    return fclose($file) && $written;
}

// Returns the random part of the log files' names, or null while there is
// no log. (Not glob(): the folder's own path may hold its wildcard characters.)
function tandrevo_find_secret(): ?string {
    foreach (scandir(TANDREVO_DATA) ?: [] as $name) {
        if (preg_match('/\Alog-([0-9a-f]{32})(?:-[0-9]{4}-[0-9]{2})?\.jsonl\z/', $name, $m)) {
            return $m[1];
        }
    }
    return null;
}

// The file of `$month` ("YYYY-MM") in the data folder.
function tandrevo_month_file(string $secret, string $month): string {
    return TANDREVO_DATA . '/log-' . $secret . '-' . $month . '.jsonl';
}

// Writes `$bytes` to `$path` unless the file holds exactly them already: a
// guard emptied or cut short (a failed upload, a hand edit) is made whole.
// The new text replaces the old in one step.
function tandrevo_put_exactly(string $path, string $bytes): bool {
    if (is_file($path) && @file_get_contents($path) === $bytes) {
        return true;
    }
    $part = $path . '.' . tandrevo_secret();
    if (@file_put_contents($part, $bytes) !== strlen($bytes) || !@rename($part, $path)) {
        @unlink($part);
        return false;
    }
    return true;
}

// Makes the data folder and its guard (.htaccess, index.html) whole, on
// every request, so that a guard emptied by hand or by a failed upload is
// mended by the next one. Returns null, or why it cannot be.
function tandrevo_guard_folder(): ?string {
    if (!is_dir(TANDREVO_DATA) && !@mkdir(TANDREVO_DATA) && !is_dir(TANDREVO_DATA)) {
        return 'cannot create the folder tandrevo-data beside the script';
    }
    if (!tandrevo_put_exactly(TANDREVO_DATA . '/.htaccess', TANDREVO_DENY_ALL)
        || !tandrevo_put_once(TANDREVO_DATA . '/index.html', '')) {
        return 'cannot write into the folder tandrevo-data';
    }
    return null;
}

// Returns the random part of the logs' names, making it with the first log
// (`$month`'s) where there is none yet; or null, with `$error` saying why.
// Requests arrive at once: only one of them may name the log, under a lock.
function tandrevo_name_log(string $month, ?string &$error): ?string {
    $lock = @fopen(TANDREVO_DATA . '/.lock', 'c');
    if ($lock === false || !flock($lock, LOCK_EX)) {
        $error = 'cannot lock tandrevo-data/.lock';
        return null;
    }
    $secret = tandrevo_find_secret();
    if ($secret === null) {
        $secret = tandrevo_secret();
        if (!tandrevo_put_once(tandrevo_month_file($secret, $month), '')) {
            $secret = null;
            $error = 'cannot create a log file in tandrevo-data';
        }
    }
    flock($lock, LOCK_UN);
    fclose($lock);
    return $secret;
}

// Moves a log of an earlier version, which anyone could read beside this
// script, into the private folder; tried again by every request while it
// is there.
function tandrevo_move_old_log(): void {
    if (is_file(TANDREVO_OLD_LOG)) {
        @rename(TANDREVO_OLD_LOG, TANDREVO_DATA . '/upgraded-' . tandrevo_secret() . '.jsonl');
    }
}

// Returns the path of `$month`'s log in the guarded folder; or null, with
// `$error` saying why there is none. A new month's file is made by its first
// append.
function tandrevo_log_path(string $month, ?string &$error): ?string {
    $error = tandrevo_guard_folder();
    $secret = $error === null ? (tandrevo_find_secret() ?? tandrevo_name_log($month, $error)) : null;
    if ($secret === null) {
        return null;
    }
    tandrevo_move_old_log();
    return tandrevo_month_file($secret, $month);
}

// The log's files in the data folder, months and earlier single logs:
// [name => [month or null, bytes]].
function tandrevo_log_files(): array {
    $files = [];
    foreach (scandir(TANDREVO_DATA) ?: [] as $name) {
        if (preg_match('/\A(?:log-[0-9a-f]{32}(?:-([0-9]{4}-[0-9]{2}))?|upgraded-[0-9a-f]{32})\.jsonl\z/', $name, $m)) {
            $files[$name] = [$m[1] ?? null, (int)@filesize(TANDREVO_DATA . '/' . $name)];
        }
    }
    return $files;
}

// How many months `$earlier` ("YYYY-MM") lies before `$later`.
function tandrevo_months_between(string $earlier, string $later): int {
    return ((int)substr($later, 0, 4) * 12 + (int)substr($later, 5, 2))
        - ((int)substr($earlier, 0, 4) * 12 + (int)substr($earlier, 5, 2));
}

// Deletes the months' files TANDREVO_KEEP_MONTHS or more months before
// `$month`; returns the names of those that could not be deleted.
function tandrevo_delete_old_months(string $month): array {
    $left = [];
    foreach (tandrevo_log_files() as $name => [$of, $bytes]) {
        if (TANDREVO_KEEP_MONTHS > 0 && $of !== null && tandrevo_months_between($of, $month) >= TANDREVO_KEEP_MONTHS
            && !@unlink(TANDREVO_DATA . '/' . $name)) {
            $left[] = $name;
        }
    }
    return $left;
}

// Why `$adding` bytes more must not go to a month's log of `$size` bytes,
// or null. The free space is not checked where the host disabled the look.
function tandrevo_refusal(int $size, int $adding): ?string {
    if (TANDREVO_MONTH_LIMIT_MB > 0 && $size + $adding > TANDREVO_MONTH_LIMIT_MB * 1048576) {
        return "this month's log has reached its limit of " . TANDREVO_MONTH_LIMIT_MB . ' MiB';
    }
    $total = TANDREVO_TOTAL_LIMIT_MB > 0 ? array_sum(array_column(tandrevo_log_files(), 1)) : 0;
    if (TANDREVO_TOTAL_LIMIT_MB > 0 && $total + $adding > TANDREVO_TOTAL_LIMIT_MB * 1048576) {
        return "the log's files have reached their limit of " . TANDREVO_TOTAL_LIMIT_MB . ' MiB in all';
    }
    $free = TANDREVO_MIN_FREE_MB > 0 ? tandrevo_free_bytes() : null;
    if ($free !== null && $free < TANDREVO_MIN_FREE_MB * 1048576 + $adding) {
        return 'less than ' . TANDREVO_MIN_FREE_MB . " MiB free on the log's disk";
    }
    return null;
}

// The free bytes on the log's disk, or null where they cannot be known.
function tandrevo_free_bytes(): ?float {
    $free = function_exists('disk_free_space') ? @disk_free_space(TANDREVO_DATA) : false;
    return $free === false ? null : (float)$free;
}

// Appends the record as one whole line to its month's file under an
// exclusive lock (requests arrive at once), or nothing: a write cut short
// (disk full, a size limit) is taken back, so the next record does not land
// on half of this one. Returns null, or [status, why it was not written].
function tandrevo_log(array $record): ?array {
    $json = json_encode($record, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_LINE_TERMINATORS);
    if ($json === false) {
        return [500, 'cannot encode the record: ' . json_last_error_msg()];
    }
    $path = tandrevo_log_path(substr($record['time'], 0, 7), $error);
    if ($path === null) {
        return [500, $error];
    }
    $line = $json . "\n";
    if (!is_file($path)) {
        // A new month begins: what it no longer keeps goes, once its own
        // file is there (a log whose every month went would lose its name,
        // and a request at once would make another).
        tandrevo_put_once($path, '');
        tandrevo_delete_old_months(substr($record['time'], 0, 7));
    }
    $log = @fopen($path, 'a+b');
    if ($log === false) {
        return [500, 'cannot append to the log'];
    }
    $failure = [500, 'cannot append to the log'];
    if (flock($log, LOCK_EX)) {
        // A line torn by an earlier crash must not swallow this record.
        $size = fstat($log)['size'];
        if ($size > 0 && fseek($log, $size - 1) === 0 && fread($log, 1) !== "\n") {
            $line = "\n" . $line;
        }
        $refusal = tandrevo_refusal($size, strlen($line));
        if ($refusal !== null) {
            $failure = [507, $refusal];
        } elseif (@fwrite($log, $line) === strlen($line) && fflush($log)) {
            $failure = null;
        } else {
            ftruncate($log, $size);
        }
        flock($log, LOCK_UN);
    }
    fclose($log);
    return $failure;
}

// The address the plugin will post to, as plugin.txt names it: plain HTTP
// (the plugin has no other), this page's host, port 80 or the one the page
// was opened with over plain HTTP, or the one given as "?port=N"; null
// where this page's address is not known. It is asked at this server's own
// address, never at one the request names: the Host header and the port
// come from whoever opens the page, who must not make this server
// connect elsewhere.
function tandrevo_plugin_address(): ?array {
    $host = (string)($_SERVER['HTTP_HOST'] ?? $_SERVER['SERVER_NAME'] ?? '');
    $path = (string)strtok((string)($_SERVER['REQUEST_URI'] ?? ''), '?');
    // Only what a Host header and a request line may hold goes out again.
    if (!preg_match('/\A([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?\z/', $host, $m)
        || !preg_match('/\A\/[\x21-\x7e]*\z/', $path)) {
        return null;
    }
    $tls = (!empty($_SERVER['HTTPS']) && strtolower((string)$_SERVER['HTTPS']) !== 'off')
        || strtolower((string)($_SERVER['HTTP_X_FORWARDED_PROTO'] ?? '')) === 'https';
    $port = isset($m[2]) && $m[2] !== '' && !$tls ? (int)$m[2] : 80;
    $given = (string)($_GET['port'] ?? '');
    if (preg_match('/\A[0-9]{1,5}\z/', $given) && (int)$given >= 1 && (int)$given <= 65535) {
        $port = (int)$given;
    }
    // PHP's built-in server names no address of its own: it is this machine.
    $own = (string)($_SERVER['SERVER_ADDR'] ?? '127.0.0.1');
    if (filter_var($own, FILTER_VALIDATE_IP) === false) {
        return null;
    }
    $own = strpos($own, ':') !== false ? '[' . $own . ']' : $own;
    // https is asked at the usual port; the setup asks at the one the
    // site's own redirect names (tandrevo_https_port).
    return ['host' => $m[1], 'port' => $port, 'path' => $path, 'server' => $own, 'tls_port' => 443];
}

// The port of this site's https, as its always-HTTPS redirect of the
// self-check's `$answer` names it (443 where it names none, as on every
// rental host), or null where the POST is not sent to this site over https.
// Not the port of the page's own request: its Host header (and the
// SERVER_PORT made of it) says what the client chose, and a port where
// another https answers, or none, would let the setup check a site other
// than the one every visitor is sent to.
function tandrevo_https_port(array $address, array $answer): ?int {
    $to = tandrevo_to_https($answer) ? parse_url((string)$answer['redirect']) : false;
    if ($to === false || strtolower(trim((string)($to['host'] ?? ''), '[]')) !== strtolower(trim($address['host'], '[]'))) {
        return null;
    }
    return (int)($to['port'] ?? 443);
}

// Posts an empty form (refused, so nothing is logged) to `$address` as the
// plugin would, and returns the answer's head, or null with `$error`
// saying why there is none.
function tandrevo_probe(array $address, ?string &$error): ?string {
    return tandrevo_ask($address, 'POST', $address['path'], false,
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n", $error);
}

// Sends one request to this server's own address (`$address`, as
// tandrevo_plugin_address gives it; over TLS, unverified, when `$tls`, at
// the port `$address['tls_port']`) and returns the answer's head, or null
// with `$error` saying why there is none (in English; tandrevo_ask_error_ja
// says it in Japanese).
function tandrevo_ask(array $address, string $method, string $path, bool $tls, string $headers,
    ?string &$error): ?string {
    $port = $tls ? $address['tls_port'] : $address['port'];
    $host = $address['host'] . ($port === ($tls ? 443 : 80) ? '' : ':' . $port);
    $context = stream_context_create(['ssl' => ['verify_peer' => false, 'verify_peer_name' => false,
        'peer_name' => trim($address['host'], '[]'), 'SNI_enabled' => true]]);
    $socket = @stream_socket_client(($tls ? 'tls://' : 'tcp://') . $address['server'] . ':' . $port, $code,
        $message, TANDREVO_PROBE_SECONDS, STREAM_CLIENT_CONNECT, $context);
    if ($socket === false) {
        $error = 'cannot connect: ' . ($message !== '' ? $message : 'error ' . $code);
        return null;
    }
    stream_set_timeout($socket, TANDREVO_PROBE_SECONDS);
    // One bound for the whole answer: a peer that trickles it must not hold
    // this page's PHP for long.
    $deadline = microtime(true) + TANDREVO_PROBE_SECONDS;
    fwrite($socket, "$method $path HTTP/1.1\r\nHost: $host\r\nUser-Agent: Tandrevo receiver self-check\r\n"
        . $headers . "Connection: close\r\n\r\n");
    $head = '';
    while (strpos($head, "\r\n\r\n") === false && strlen($head) < 16384 && !feof($socket)
        && microtime(true) < $deadline) {
        $chunk = fread($socket, 8192);
        if ($chunk === false || ($chunk === '' && stream_get_meta_data($socket)['timed_out'])) {
            break;
        }
        $head .= $chunk;
    }
    fclose($socket);
    $end = strpos($head, "\r\n\r\n");
    if ($end === false) {
        $error = 'no answer within ' . TANDREVO_PROBE_SECONDS . ' seconds';
        return null;
    }
    return substr($head, 0, $end + 2);
}

// The Japanese of why tandrevo_ask got no answer: the system's own words
// for a failed connection are English, and stay out of the Japanese line.
function tandrevo_ask_error_ja(string $error): string {
    if (strpos($error, 'cannot connect: ') !== 0) {
        return TANDREVO_PROBE_SECONDS . ' 秒待っても応答がありません';
    }
    if (stripos($error, 'refused') !== false) {
        return '接続を断られました（そのポートで待ち受けているものがありません）';
    }
    if (stripos($error, 'timed out') !== false) {
        return TANDREVO_PROBE_SECONDS . ' 秒待っても接続できません';
    }
    return '接続できません';
}

// What the head of the self-check's answer says: its status, where a
// redirect sends it (null for none), whether this receiver answered it
// (X-Tandrevo) and whether it came with a length.
function tandrevo_probe_answer(string $head): array {
    $status = preg_match('/\AHTTP\/[0-9.]+ ([0-9]{3})/', $head, $m) ? (int)$m[1] : 0;
    $target = null;
    if ($status >= 300 && $status < 400) {
        $target = preg_match('/^Location:[ \t]*([\x21-\x7e]{1,300})/mi', $head, $l) ? $l[1] : '?';
    }
    return ['status' => $status, 'redirect' => $target, 'receiver' => (bool)preg_match('/^X-Tandrevo:/mi', $head),
        'length' => (bool)preg_match('/^Content-Length:/mi', $head)];
}

// The three lines of plugin.txt that send the plugin's forms to this very
// script, at the address the self-check posted to, as lines of the page.
function tandrevo_plugin_lines(array $address): string {
    $server = trim($address['host'], '[]');
    return "plugin.txt に書く 3 行 / the three lines for plugin.txt:\n"
        . "server=$server\nurl={$address['path']}\nport={$address['port']}\n"
        . "音源の plugin.txt の server、url、port の行を、この 3 行に置き換えてください。そのあと tandrevo-check.exe を"
        . "配布するとおりの音源フォルダーにコピーしてダブルクリックし、OK になるのを確かめてください / replace the"
        . " server, url and port lines of the library's plugin.txt with these three, then copy tandrevo-check.exe into"
        . " the library folder as it will ship, double-click it and see OK\n";
}

// The line that exempts the script at the address path `$path` (decoded)
// and the answer file beside it from an always-HTTPS rule. mod_rewrite
// matches the path decoded; what a pattern reads as more than itself is
// escaped (by hand: preg_quote() escapes more on newer PHP, and the line
// must read the same as the guides').
function tandrevo_exempt_line(string $path): string {
    $quote = function (string $text): string {
        return (string)preg_replace('/[\\\\.^$|()\[\]{}*+?]/', '\\\\$0', $text);
    };
    $slash = strrpos($path, '/');
    $pattern = '!^' . $quote(substr($path, 0, $slash + 1)) . '(' . $quote(substr($path, $slash + 1)) . '|'
        . $quote(TANDREVO_ANSWER_FILE) . ')$';
    if (preg_match('/[\s"]/', $pattern)) {
        $pattern = '"' . addcslashes($pattern, '"') . '"';
    }
    return "RewriteCond %{REQUEST_URI} $pattern";
}

// What to do about the redirect of the self-check's POST to `$target`, as
// lines of the page: for an always-HTTPS rule (the same host and path over
// https), the line that exempts this script, ready to copy, and the offer
// to write it (tandrevo_setup_offer); for another host, to open this page
// there. The server's own paths are told only to whoever made the proof.
function tandrevo_redirect_advice(array $address, string $target): string {
    $to = parse_url($target);
    $host = strtolower((string)($to['host'] ?? $address['host']));
    if ($host !== strtolower(trim($address['host'], '[]'))) {
        return "このサイトは別の名前 $host へリダイレクトしています。その名前でこのページを開き直し、そこに出る行を使ってください"
            . " / this site sends the request on to another name, $host: open this page again under that name, and"
            . " use the lines it shows there\n";
    }
    if (strtolower((string)($to['scheme'] ?? '')) !== 'https') {
        return '';
    }
    return tandrevo_setup_offer($address) . tandrevo_manual_line($address, true);
}

// The exempting line for the author who adds it by hand, and where it goes
// (`$offered`: the page offers to write the site's part above).
function tandrevo_manual_line(array $address, bool $offered): string {
    $where = tandrevo_proof() && ($root = tandrevo_document_root()) !== null
        ? "（このサーバーの中の場所では {$root}/.htaccess）" : '';
    $where_en = $where !== '' ? " (on this server: {$root}/.htaccess)" : '';
    return "手で書き足すときの 1 行（常時SSL の対象から外す行） / to add by hand, the line that exempts this script"
        . " from \"always HTTPS\":\n"
        . tandrevo_exempt_line(rawurldecode($address['path'])) . "\n"
        . "この行を、常時SSL の行がある .htaccess に書き足します。その .htaccess は、ふつうサイトの公開フォルダー{$where}に"
        . "あります。サブドメインなら、そのサブドメインのフォルダーのものです。ファイルマネージャーが . で始まるファイルを"
        . "隠しているなら、隠しファイルを表示する設定にしてください。書き足す前に .htaccess をパソコンにダウンロードして"
        . "控えにします。https:// と R=301（または R=302）を含む RewriteRule の行のすぐ上に入れ、ほかの行は変えません。"
        . ($offered ? ".htaccess にそうした行がなければ、常時SSL はサーバーの設定です。このページに書かせてください（上の"
            . "「設定」の行）" : '')
        . " / add it to the .htaccess that holds the \"always HTTPS\" lines, usually the one in the site's public"
        . " folder{$where_en}; for a subdomain, the one in that subdomain's folder. If the file manager hides names"
        . " that start with a dot, have it show hidden files. Download the .htaccess to your PC first, as a copy."
        . " Put the line directly above the RewriteRule line holding https:// and R=301 (or R=302), and change no"
        . " other line." . ($offered ? " If no .htaccess holds such a line, \"always HTTPS\" is the server's setting:"
            . " let this page write the site's part (the setup line above)" : '') . "\n";
}

// The ownership proof: a file or folder beside this script, which only
// whoever holds the site's files (its owner, in the file manager or by FTP)
// can make; this script never makes it. Its name is this prefix and the
// code of one browser's key (tandrevo_proof_name), so that it proves the
// owner for that browser alone: while it is there, that browser's page
// shows the server's paths and offers to write the site's part of the
// always-HTTPS rule into .htaccess, and once it has done so removes it.
// Anyone else's page, with another key, names another folder.
const TANDREVO_SETUP_PROOF = 'tandrevo-setup-ok';
const TANDREVO_SETUP_QUERY = 'setup';
const TANDREVO_SETUP_COOKIE = 'tandrevo_setup';
// The characters this script's address path may hold for the line the
// page writes itself: anything else might read as more than a path in a
// rewrite rule, and a path of them is left to the author's hand.
const TANDREVO_SAFE_PATH = 'A-Za-z0-9._~/-';
const TANDREVO_SAFE_PATH_SAID = 'A-Z a-z 0-9 . _ ~ - /';

// The key the browser sent in its cookie, or null where it sent none fit.
function tandrevo_given_key(): ?string {
    $given = $_COOKIE[TANDREVO_SETUP_COOKIE] ?? null;
    return is_string($given) && preg_match('/\A[0-9a-f]{32}\z/', $given) ? $given : null;
}

// The browser's key, given to one that has none with this page: a random
// value in a cookie that only this script's address gets back (Path), that
// no script of a page reads (HttpOnly), that no other site's page sends
// along (SameSite=Strict) and, over https, that never goes out in the clear.
function tandrevo_browser_key(): string {
    static $made = null;
    $key = tandrevo_given_key() ?? $made;
    if ($key !== null) {
        return $key;
    }
    $made = tandrevo_secret();
    $path = (string)strtok((string)($_SERVER['REQUEST_URI'] ?? ''), '?');
    $tls = (!empty($_SERVER['HTTPS']) && strtolower((string)$_SERVER['HTTPS']) !== 'off')
        || strtolower((string)($_SERVER['HTTP_X_FORWARDED_PROTO'] ?? '')) === 'https';
    // Kept for a day, so that closing the browser between making the
    // folder and pressing does not change the name the folder must have.
    header('Set-Cookie: ' . TANDREVO_SETUP_COOKIE . '=' . $made . '; Max-Age=86400; HttpOnly; SameSite=Strict'
        . (preg_match('#\A/[A-Za-z0-9._~%/-]*\z#', $path) ? '; Path=' . $path : '') . ($tls ? '; Secure' : ''), false);
    return $made;
}

// The name of the proof for the browser of `$key`: its code is keyed with
// the log's random name, which no one outside can read, so that no one can
// find a key of their own for a proof they see (a folder listing shows
// it); null while there is no log, nor its name.
function tandrevo_proof_name(string $key): ?string {
    $secret = is_dir(TANDREVO_DATA) ? tandrevo_find_secret() : null;
    return $secret === null ? null
        : TANDREVO_SETUP_PROOF . '-' . substr(hash_hmac('sha256', 'tandrevo-setup-proof|' . $key, $secret), 0, 8);
}

// The path of the proof for the browser that sent this request, or null.
function tandrevo_proof_path(): ?string {
    $key = tandrevo_given_key();
    $name = $key === null ? null : tandrevo_proof_name($key);
    return $name === null ? null : __DIR__ . '/' . $name;
}

function tandrevo_proof(): bool {
    $proof = tandrevo_proof_path();
    return $proof !== null && !is_link($proof) && file_exists($proof);
}

// Removes the proof (an empty folder or a file); false where it cannot.
function tandrevo_remove_proof(): bool {
    $proof = (string)tandrevo_proof_path();
    return is_dir($proof) ? @rmdir($proof) : @unlink($proof);
}

// The document root, as this server resolves it; null where it is not told.
function tandrevo_document_root(): ?string {
    $given = (string)($_SERVER['DOCUMENT_ROOT'] ?? '');
    $root = $given !== '' ? realpath($given) : false;
    return $root === false ? null : rtrim($root, '/');
}

// The token the setup's button sends: bound to the browser's key, to this
// very proof (made again, it changes) and to the log's random name, which
// no one outside can read, so that a link or form elsewhere cannot press
// the button for the author.
function tandrevo_setup_token(): string {
    $proof = @stat((string)tandrevo_proof_path()) ?: [];
    $secret = is_dir(TANDREVO_DATA) ? (string)tandrevo_find_secret() : '';
    return hash_hmac('sha256', implode('|', ['tandrevo-setup', (string)tandrevo_given_key(), $proof['dev'] ?? '',
        $proof['ino'] ?? '', $proof['ctime'] ?? '', $proof['mtime'] ?? '']),
        $secret . '|' . __FILE__ . '|' . (int)@filemtime(__FILE__));
}

// Whether the request came from a page of this very site, as far as the
// browser tells (Origin, Sec-Fetch-Site).
function tandrevo_same_origin(): bool {
    $host = (string)($_SERVER['HTTP_HOST'] ?? '');
    $origin = (string)($_SERVER['HTTP_ORIGIN'] ?? '');
    if ($host === '' || ($origin !== '' && !preg_match('#\Ahttps?://' . preg_quote($host, '#') . '\z#i', $origin))) {
        return false;
    }
    return in_array(strtolower((string)($_SERVER['HTTP_SEC_FETCH_SITE'] ?? 'same-origin')), ['same-origin', 'none'],
        true);
}

// This script's address path, made from where its file lies below the
// document root, never from what the request says; null with `$why`
// ([Japanese, English]) where the page must not write a line of it.
function tandrevo_own_path(?array &$why): ?string {
    $root = tandrevo_document_root();
    $file = realpath(__FILE__);
    if ($root === null || $file === false || strpos($file, $root . '/') !== 0) {
        $why = ['このスクリプトがサイトの公開フォルダー（ドキュメントルート）の中にありません',
            "this script is not below the site's document root"];
        return null;
    }
    $path = substr($file, strlen($root));
    if (!preg_match('#\A/[' . TANDREVO_SAFE_PATH . ']+\z#', $path)) {
        $why = ['このスクリプトの場所の名前に、' . TANDREVO_SAFE_PATH_SAID . ' 以外の文字があります',
            "this script's path holds characters other than " . TANDREVO_SAFE_PATH_SAID];
        return null;
    }
    if (rawurldecode((string)strtok((string)($_SERVER['REQUEST_URI'] ?? ''), '?')) !== $path) {
        $why = ['このページが、ファイルの場所どおりでないアドレスで開かれています',
            "this page was opened at an address other than its file's place below the document root"];
        return null;
    }
    return $path;
}

// The .htaccess files whose rules can reach this script, its own folder's first.
function tandrevo_htaccess_files(string $root): array {
    $files = [];
    for ($dir = (string)realpath(__DIR__); strlen($dir) >= strlen($root); $dir = dirname($dir)) {
        $files[] = $dir . '/.htaccess';
        if ($dir === $root) {
            break;
        }
    }
    return $files;
}

// Where `$line` goes among `$lines` of a .htaccess: above the first
// RewriteRule that redirects to https (R, R=301, R=302, ...), or, where the
// condition right above that rule is joined to the next by [OR], above the
// first of its conditions, so that the line holds for the rule whatever its
// conditions; null where no rule redirects to https. `present`: the rule's
// conditions hold the line already.
function tandrevo_redirect_rule(array $lines, string $line): ?array {
    foreach ($lines as $i => $text) {
        if (!preg_match('/\A\s*RewriteRule\s+\S+\s+"?https:\/\/\S*\s+\[([^\]]*)\]/i', $text, $m)
            || !preg_match('/(?:\A|,)\s*(?:R|redirect)\s*(?:=\s*(?:30[1-8]|permanent|temp)\s*)?(?:,|\z)/i', $m[1])) {
            continue;
        }
        $first = $i;
        while ($first > 0 && preg_match('/\A\s*RewriteCond\s/i', $lines[$first - 1])) {
            $first--;
        }
        $conditions = array_map('trim', array_slice($lines, $first, $i - $first));
        $or = $i > $first && preg_match('/\[[^\]]*\b(?:OR|ornext)\b[^\]]*\]\s*\z/i', $lines[$i - 1]);
        return ['rule' => $i, 'at' => $or ? $first : $i, 'present' => in_array($line, $conditions, true)];
    }
    return null;
}

// The always-HTTPS block, this script exempted, for a site whose redirect
// is the server's: written at the top of the document root's .htaccess, it
// keeps the site on https once the control panel's switch is off. Behind a
// front server that ends TLS, %{HTTPS} is off for https too: the front's
// X-Forwarded-Proto says which it was, or every https page would be sent
// to https again. A subfolder whose .htaccess has rules of its own (a blog's
// "RewriteEngine On") drops the rules of the folders above it, and would
// stay on plain HTTP: InheritDownBefore gives them this rule first (Apache
// 2.4.8 and later; an older one answers 500, which the check after writing
// finds, and the copy is put back).
function tandrevo_https_block(string $line): string {
    return "# BEGIN Tandrevo: always HTTPS, except the receiver (written by receive.php)\n"
        . "<IfModule mod_rewrite.c>\nRewriteEngine On\nRewriteOptions InheritDownBefore\nRewriteCond %{HTTPS} off\n"
        . "RewriteCond %{HTTP:X-Forwarded-Proto} !https\n$line\n"
        . "RewriteRule ^ https://%{HTTP_HOST}%{REQUEST_URI} [R=301,L]\n</IfModule>\n# END Tandrevo\n";
}

// What the page would write for this script: ['mode' => 'line' (the line
// into the .htaccess holding the redirect), 'block' (the block into the
// document root's .htaccess), 'present' (the line is there, the redirect
// is the server's) or 'none' (with 'why'), 'file', 'line', 'rule' (the
// redirecting RewriteRule's line number), 'old' (null: no file yet), 'new'].
function tandrevo_setup_plan(): array {
    $path = tandrevo_own_path($why);
    if ($path === null) {
        return ['mode' => 'none', 'why' => $why];
    }
    $root = (string)tandrevo_document_root();
    $line = tandrevo_exempt_line($path);
    foreach (tandrevo_htaccess_files($root) as $file) {
        if (!is_file($file)) {
            continue;
        }
        $old = @file_get_contents($file);
        if ($old === false) {
            return ['mode' => 'none', 'why' => ["$file を読めません", "cannot read $file"]];
        }
        $lines = explode("\n", $old);
        $rule = tandrevo_redirect_rule($lines, $line);
        if ($rule === null) {
            continue;
        }
        $plan = ['file' => $file, 'line' => $line, 'rule' => $rule['rule'] + 1, 'old' => $old];
        if ($rule['present']) {
            return ['mode' => 'present'] + $plan;
        }
        if (is_link($file)) {
            return tandrevo_linked($file);
        }
        $end = substr($lines[$rule['rule']], -1) === "\r" ? "\r" : '';
        $indent = preg_match('/\A[ \t]*/', $lines[$rule['at']], $m) ? $m[0] : '';
        array_splice($lines, $rule['at'], 0, [$indent . $line . $end]);
        return ['mode' => 'line', 'new' => implode("\n", $lines)] + $plan;
    }
    $file = $root . '/.htaccess';
    if (is_link($file)) {
        return tandrevo_linked($file);
    }
    $old = is_file($file) ? @file_get_contents($file) : null;
    if ($old === false) {
        return ['mode' => 'none', 'why' => ["$file を読めません", "cannot read $file"]];
    }
    return ['mode' => 'block', 'file' => $file, 'line' => $line, 'rule' => 0, 'old' => $old,
        'new' => tandrevo_https_block($line) . (string)$old];
}

// The plan for a .htaccess that is a symbolic link: written, it would be
// a file of its own, parted from the one it points to (which another site
// or the host may share), and is left to the author's hand.
function tandrevo_linked(string $file): array {
    return ['mode' => 'none', 'why' => ["$file はシンボリックリンク（ほかの場所のファイルを指すもの）です",
        "$file is a symbolic link (it points to a file elsewhere)"]];
}

// The offer to write the site's part, as lines of the page: before the
// proof, how to make it; after it, what would be written where (the
// button goes below the page, tandrevo_offered).
function tandrevo_setup_offer(array $address): string {
    // Read, never shown before the proof: whether the line is in place.
    $plan = tandrevo_setup_plan();
    $proof = tandrevo_proof();
    if ($plan['mode'] === 'present') {
        $in = $proof ? "{$plan['file']} の {$plan['rule']} 行目の RewriteRule の上" : '.htaccess の常時SSL の行';
        $in_en = $proof ? "{$plan['file']}, above the RewriteRule of line {$plan['rule']}" : "the .htaccess's"
            . " \"always HTTPS\" lines";
        return "設定: 受信スクリプトを外す行は、もう {$in}にあります。それでもリダイレクトされるのは、常時SSL がサーバーの設定"
            . "（コントロールパネル）でも入っているからです。コントロールパネルで常時SSL をオフにしてください。オフにしても、"
            . "サイトは https のままです: .htaccess の行が、受信スクリプト以外のページを https へリダイレクトします。"
            . "オフにしたら、このページを開き直してください"
            . " / setup: the line that exempts this script is in $in_en already. The POST is still redirected"
            . " because \"always HTTPS\" (常時SSL) is on in the server's settings too (the control panel): switch it"
            . " off there. The site stays on https: the .htaccess sends every page but the receiver to https. Then"
            . " open this page again\n";
    }
    if (!$proof) {
        $name = tandrevo_proof_name(tandrevo_browser_key());
        if ($name === null) {
            return "設定: ログを書けるようになると、このページが .htaccess を直せます（上の「記録」の行） / setup: once"
                . " the log is writable (the log line above), this page can mend .htaccess itself\n";
        }
        return "設定: このページが .htaccess を直せます。ファイルマネージャーか FTP で、receive.php と同じフォルダーに "
            . "$name という名前の空のフォルダーを作り、このブラウザーでこのページを開き直してください（サイトの持ち主だと"
            . "いうしるしです。名前はこのブラウザーだけのもので、ほかの人のページには別の名前が出ます。このページは、それが"
            . "ある間だけファイルを変え、済んだら消します）"
            . " / setup: this page can mend .htaccess itself. With the file manager or FTP, make an empty folder named"
            . " $name beside receive.php, and open this page again in this browser (that shows you own the site; the"
            . " name is this browser's alone, anyone else's page shows another; the page changes files only while it"
            . " is there, and removes it when done)\n";
    }
    if ($plan['mode'] === 'none') {
        return "設定: このページは .htaccess を直せません: {$plan['why'][0]}。下の 1 行を手で書き足してください"
            . " / setup: this page cannot mend .htaccess: {$plan['why'][1]}; add the line below by hand\n";
    }
    $copy = "書く前に、いまの .htaccess を同じフォルダーの .htaccess.tandrevo-日時 に写します。書いたあと、サイトの"
        . "トップページと送信テストを確かめ、悪くなっていたら元に戻します";
    $copy_en = "Before writing, the page copies the .htaccess as it is to .htaccess.tandrevo-DATE beside it;"
        . " afterwards it checks the site's top page and the self-check, and puts the copy back if either got worse";
    if ($plan['mode'] === 'line') {
        tandrevo_offered('この 1 行を書き足す / add this line');
        return "設定: 常時SSL のリダイレクトは {$plan['file']} の {$plan['rule']} 行目の RewriteRule です。そのすぐ上に"
            . "次の 1 行を書き足すと、受信スクリプトだけがリダイレクトから外れます。下のボタンを 1 回押してください。"
            . "$copy / setup: the \"always HTTPS\" redirect is the RewriteRule of line {$plan['rule']} of"
            . " {$plan['file']}. The line below, added directly above it, exempts this script alone: press the button"
            . " below once. $copy_en\n{$plan['line']}\n";
    }
    tandrevo_offered('常時SSL のブロックを書く / write the always-HTTPS block');
    return "設定: リダイレクトしている RewriteRule は、どの .htaccess にもありません。常時SSL はサーバーの設定"
        . "（コントロールパネル）です。その設定では受信スクリプトだけを外せないので、同じリダイレクトを、受信スクリプトを外して"
        . " {$plan['file']} の先頭に書きます。下のボタンを 1 回押し、そのあとコントロールパネルで常時SSL をオフにして"
        . "ください。$copy / setup: no .htaccess holds the redirecting RewriteRule: \"always HTTPS\" (常時SSL) is the"
        . " server's setting (the control panel), which cannot leave this script out. The page writes the same"
        . " redirect, this script exempted, at the top of {$plan['file']}: press the button below once, then switch"
        . " \"always HTTPS\" off in the control panel. $copy_en\n" . tandrevo_https_block($plan['line']);
}

// The label of the button the page offers below its lines, set once the
// offer is made; null while none is.
function tandrevo_offered(?string $label = null): ?string {
    static $offered = null;
    if ($label !== null) {
        $offered = $label;
    }
    return $offered;
}

// What the site answers now: its top page over plain HTTP and over https
// (where this server answers it; null where it does not), and this script
// the self-check's way.
function tandrevo_site_state(array $address): array {
    $state = [];
    foreach (['top' => false, 'top_tls' => true] as $key => $tls) {
        $head = tandrevo_ask($address, 'GET', '/', $tls, '', $error);
        $state[$key] = $head === null ? null : tandrevo_probe_answer($head);
    }
    $head = tandrevo_probe($address, $error);
    $state['self'] = $head === null ? null : tandrevo_probe_answer($head);
    return $state;
}

// Whether `$answer` sends the request on to https.
function tandrevo_to_https(?array $answer): bool {
    return $answer !== null && $answer['redirect'] !== null && stripos($answer['redirect'], 'https://') === 0;
}

// How the site answers worse in `$after` than in `$before`, as [Japanese,
// English], or null: a top page that fails or stops answering, or leaves
// https; a self-check that fails (`$self_passes`: it must pass now).
function tandrevo_worse(array $before, array $after, bool $self_passes): ?array {
    $pages = ['top' => ['暗号化なしの HTTP で開いたトップページ', 'the top page over plain HTTP'],
        'top_tls' => ['https で開いたトップページ', 'the top page over https']];
    foreach ($pages as $key => [$ja, $en]) {
        $was = $before[$key];
        $is = $after[$key];
        if ($was === null) {
            continue;
        }
        if ($is === null) {
            return ["{$ja}が応答しなくなりました", "$en no longer answers"];
        }
        if ($is['status'] >= 500 && $was['status'] < 500) {
            return ["{$ja}が HTTP {$is['status']} のエラーになりました", "$en answers HTTP {$is['status']}"];
        }
        if ($key === 'top' && tandrevo_to_https($was) && !tandrevo_to_https($is)) {
            return ["{$ja}が https へリダイレクトされなくなりました", "$en is no longer redirected to https"];
        }
        if ($key === 'top_tls' && !tandrevo_to_https($was) && tandrevo_to_https($is)) {
            return ["{$ja}が、また https へリダイレクトされます（繰り返しになり、開けません）",
                "$en is redirected to https again, and again"];
        }
    }
    $self = $after['self'];
    if ($self_passes && ($self === null || $self['redirect'] !== null || !$self['receiver'])) {
        return ['送信テストが OK になりません', 'the self-check is not OK'];
    }
    if ($self === null || ($self['redirect'] === null && !$self['receiver'])) {
        return ['送信テストに受信スクリプトが応答しなくなりました', 'the self-check is no longer answered by this script'];
    }
    return null;
}

// Writes `$bytes` as the whole of the file at `$path`, keeping its
// permissions; in place where the folder cannot take a new file but the
// file can be written.
function tandrevo_replace_file(string $path, string $bytes): bool {
    $mode = is_file($path) ? fileperms($path) & 0777 : 0644;
    if (tandrevo_put_exactly($path, $bytes)) {
        @chmod($path, $mode);
        return true;
    }
    return is_file($path) && is_writable($path) && @file_put_contents($path, $bytes, LOCK_EX) === strlen($bytes);
}

// A copy of the .htaccess at `$file` beside it, named with today's date
// and time (UTC): a name starting ".ht", which Apache refuses to serve,
// and, where PHP runs as the uploader (not as the web server), readable by
// the uploader alone. Returns its path, or null where it cannot be made.
function tandrevo_keep_copy(string $file, string $bytes): ?string {
    $stamp = (new DateTime('now', new DateTimeZone('UTC')))->format('Y-m-d-His');
    for ($n = 1; $n < 100; $n++) {
        $copy = dirname($file) . '/.htaccess.tandrevo-' . $stamp . ($n > 1 ? "-$n" : '');
        $handle = @fopen($copy, 'xb');
        if ($handle === false) {
            if (file_exists($copy)) {
                continue;
            }
            return null;
        }
        $written = fwrite($handle, $bytes) === strlen($bytes);
        if (!fclose($handle) || !$written) {
            @unlink($copy);
            return null;
        }
        $runs_as = tandrevo_runs_as();
        @chmod($copy, $runs_as !== false && $runs_as === fileowner(__FILE__) ? 0600 : 0644);
        return $copy;
    }
    return null;
}

// The button's work (a POST to "?setup"): only while the proof is there,
// from this site's own page with its token; writes the plan, checks the
// site, puts the copy back where it got worse, removes the proof, and
// says what it did, in both languages.
function tandrevo_setup(): void {
    if (!tandrevo_same_origin() || !hash_equals(tandrevo_setup_token(), (string)($_POST['token'] ?? ''))) {
        tandrevo_send(403, "設定: 何も変えていません。このページのボタンから送られたものではありません。このページを開き直し、"
            . "ボタンを押してください / setup: nothing was changed: this did not come from this page's button. Open"
            . " the page again and press it\n", []);
    }
    // One press at a time: a second, sent at once, is told so at once (not
    // kept waiting for the first, its page hanging), or finds the work
    // done and the proof gone.
    $unguarded = tandrevo_guard_folder();
    $lock = $unguarded === null ? @fopen(TANDREVO_DATA . '/.setup-lock', 'c') : false;
    if ($lock === false) {
        $unguarded = $unguarded ?? 'cannot write into the folder tandrevo-data';
        tandrevo_send(500, "設定: 何も変えていません。" . tandrevo_error_ja($unguarded) . "（このページは、作業の間、そこに"
            . ".setup-lock というファイルを置きます）。このスクリプトのフォルダーと tandrevo-data の権限を確かめてください"
            . " / setup: nothing was changed: $unguarded (the page keeps its file .setup-lock there while it works):"
            . " check the permissions of this script's folder and of tandrevo-data\n", []);
    }
    if (!flock($lock, LOCK_EX | LOCK_NB) || !tandrevo_proof()) {
        tandrevo_send(409, "設定: 何も変えていません。ほかの送信が作業中か、済んでいます。このページを開き直してください"
            . " / setup: nothing was changed: another press is at work, or has done it. Open the page again\n", []);
    }
    $said = tandrevo_setup_run();
    $proof = basename((string)tandrevo_proof_path());
    $said .= tandrevo_remove_proof()
        ? "設定: $proof を消しました / setup: $proof was removed\n"
        : "設定: $proof を消せませんでした。ファイルマネージャーで消してください（あるうちは、このブラウザーで開くこのページに"
            . "サーバーの場所が出て、ファイルを変えられます） / setup: $proof could not be removed: delete it in the file"
            . " manager (while it is there, this page shows this browser the server's paths, and can change files)\n";
    tandrevo_send(200, $said . "このページを開き直して、送信テストを見てください / open this page again and read its"
        . " self-check\n", []);
}

// What the author does at once where the page could not put `$file` back:
// [Japanese, English]. Where there was no such file before, it goes.
function tandrevo_put_back_by_hand(string $file, ?string $copy): array {
    return $copy === null
        ? ["すぐに、ファイルマネージャーで $file を削除してください（それまでなかったファイルです）",
            "at once, delete $file in the file manager (there was none before)"]
        : ["すぐに、ファイルマネージャーで $copy を .htaccess という名前にして戻してください",
            "at once, rename $copy to .htaccess in the file manager"];
}

// Writes the plan and checks the site; returns what it did, as lines.
function tandrevo_setup_run(): string {
    $address = tandrevo_plugin_address();
    if ($address === null) {
        return "設定: 何も変えていません。このページのアドレスがわかりません / setup: nothing was changed: the address"
            . " of this page is not known\n";
    }
    $head = tandrevo_probe($address, $error);
    $https = $head === null ? null : tandrevo_https_port($address, tandrevo_probe_answer($head));
    if ($https === null) {
        return "設定: 何も変えていません。送信テストは、このサイトの https へリダイレクトされていません / setup: nothing"
            . " was changed: the self-check's POST is not redirected to this site over https\n";
    }
    $address['tls_port'] = $https;
    $before = tandrevo_site_state($address);
    $plan = tandrevo_setup_plan();
    if ($plan['mode'] === 'none' || $plan['mode'] === 'present') {
        return "設定: 何も変えていません。このページを開き直すと、理由が出ます / setup: nothing was changed; the page"
            . " says why when opened again\n";
    }
    // The block is what can break the https site (a host that lets
    // .htaccess hold no rewrite rules answers 500 there), and only the https
    // top page shows it. Unseen, nothing is written.
    if ($plan['mode'] === 'block' && $before['top_tls'] === null) {
        return "設定: 何も変えていません。このサーバーから https のトップページを開けないので、書いたあとにサイトが"
            . "壊れていないかを確かめられません。手で書くなら、このページを開き直し、出る名前のフォルダーをもう一度作って"
            . "開くと出るブロックを .htaccess の先頭に書き、https でサイトが開けるか確かめてください / setup: nothing was"
            . " changed: the top page over https cannot be reached from this server, so whether the block breaks the"
            . " site could not be checked. To go on by hand, open this page again, make the folder it names once more,"
            . " open it again, write the block it shows at the top of the .htaccess, and see that the site opens over"
            . " https\n";
    }
    $file = $plan['file'];
    $copy = $plan['old'] === null ? null : tandrevo_keep_copy($file, $plan['old']);
    if ($plan['old'] !== null && $copy === null) {
        return "設定: 何も変えていません。$file の控えを同じフォルダーに作れません（PHP がそのフォルダーに書き込めません）。"
            . "下の手で書き足す方法を使ってください / setup: nothing was changed: the copy of $file cannot be made"
            . " beside it (PHP cannot write into that folder); add the line by hand\n";
    }
    if (!tandrevo_replace_file($file, $plan['new'])) {
        // Written in place and cut short (a full quota), the file holds
        // neither text: it is put back (or, new, removed), and the copy
        // goes only once it is.
        $back = $plan['old'] === null ? !file_exists($file) || @unlink($file)
            : @file_get_contents($file) === $plan['old']
                || (tandrevo_replace_file($file, $plan['old']) && @file_get_contents($file) === $plan['old']);
        if (!$back) {
            $by_hand = tandrevo_put_back_by_hand($file, $copy);
            return "設定: NG: $file への書き込みが途中で止まり（サイトのディスクか容量がいっぱいかもしれません）、元に戻せません"
                . "でした。{$by_hand[0]} / setup: NOT OK: writing $file stopped part-way (the site's disk or quota may be"
                . " full), and it could not be put back: {$by_hand[1]}\n";
        }
        if ($copy !== null) {
            @unlink($copy);
        }
        return "設定: 何も変えていません。$file に書き込めません（PHP がそのファイルに書き込めません）。手で書き足して"
            . "ください / setup: nothing was changed: PHP cannot write $file; add the line by hand\n";
    }
    $kept = $copy === null ? "（それまで $file はありませんでした）" : "。元の .htaccess は $copy に写してあります";
    $kept_en = $copy === null ? " (there was no $file before)" : "; the .htaccess as it was is kept as $copy";
    $after = tandrevo_site_state($address);
    $worse = tandrevo_worse($before, $after, $plan['mode'] === 'line');
    if ($worse !== null) {
        $what = $plan['mode'] === 'line' ? ['1 行', 'line', $plan['line'] . "\n"]
            : ['ブロック', 'block', tandrevo_https_block($plan['line'])];
        $support = "。手で直すなら、下の{$what[0]}を、サーバー会社のサポートに見せて相談してください";
        $support_en = ". To go on by hand, show the {$what[1]} below to the server company's support";
        // Changed since (the host's panel, the author at once), the file
        // holds more than the page's work: the copy would take that away.
        if (@file_get_contents($file) !== $plan['new']) {
            $copy_ja = $copy === null ? "それまで $file はありませんでした" : "控えは $copy に残してあります";
            $copy_en = $copy === null ? "there was no $file before" : "the copy stays as $copy";
            return "設定: NG: $file に書きましたが、{$worse[0]}。その間に $file がほかから書き換えられたので、元に戻して"
                . "いません（{$copy_ja}）。ファイルマネージャーで見比べて直してください{$support} / setup: NOT OK: after"
                . " writing $file, {$worse[1]}. Meanwhile $file was changed by something else, so it was not put back"
                . " ($copy_en): compare them in the file manager and mend it{$support_en}\n{$what[2]}";
        }
        $back = $copy === null ? @unlink($file) : tandrevo_replace_file($file, $plan['old']);
        if (!$back) {
            $by_hand = tandrevo_put_back_by_hand($file, $copy);
            return "設定: NG: 書いたあと、{$worse[0]}。元に戻せませんでした。{$by_hand[0]} / setup: NOT OK: after the"
                . " change, {$worse[1]}, and it could not be put back: {$by_hand[1]}\n";
        }
        return "設定: NG: $file に書きましたが、{$worse[0]}。元に戻しました" . ($copy === null ? '' : "（控えは $copy に"
            . "残してあります）") . $support . " / setup: NOT OK: after writing $file, {$worse[1]}: the file was put back"
            . " as it was" . ($copy === null ? '' : " (the copy stays as $copy)") . $support_en . "\n" . $what[2];
    }
    if ($plan['mode'] === 'line') {
        return "設定: OK: $file の {$plan['rule']} 行目の RewriteRule のすぐ上に、受信スクリプトを外す 1 行を書き足しました"
            . "{$kept}。送信テストは OK になり、ほかのページは https へリダイレクトされたままです"
            . " / setup: OK: the line that exempts this script was added to $file, directly above the RewriteRule of"
            . " line {$plan['rule']}$kept_en. The self-check is OK now, and every other page is still redirected to"
            . " https\n";
    }
    return "設定: OK: $file の先頭に、受信スクリプトを外した常時SSL のブロックを書きました{$kept}。"
        . "コントロールパネルで常時SSL をオフにしてください。いまのリダイレクトはサーバーの設定なので、受信スクリプトも"
        . "リダイレクトされたままです。オフにしても、サイトは https のままです: このブロックが、受信スクリプト以外のすべての"
        . "ページを https へリダイレクトします。オフにしたら、このページを開き直し、送信テストが OK になるのを確かめてください"
        . " / setup: OK: the always-HTTPS block, this script exempted, was written at the top of $file$kept_en. Now"
        . " switch \"always HTTPS\" (常時SSL) off in the control panel: the redirect of now is the server's, and"
        . " catches this script too. The site stays on https: the block sends every page but this script to https."
        . " Then open this page again and see its self-check say OK\n";
}

// Whether the plugin's forms reach this script and get their answers with
// a length, as lines of the page in Japanese and English: the test posts
// over plain HTTP, as the plugin does, whichever way this page came. Only
// a browser's visit asks: a GET that a redirect made of the plugin's POST
// does not add a request of its own.
function tandrevo_length_check(): string {
    if (stripos((string)($_SERVER['HTTP_ACCEPT'] ?? ''), 'text/html') === false) {
        return "送信テスト: ブラウザーで開くと行います / self-check: made when this page is opened in a browser\n";
    }
    $address = tandrevo_plugin_address();
    if ($address === null) {
        return "送信テスト: 確認できませんでした（このページのアドレスがわかりません）。このページを、ブラウザーのアドレス欄に"
            . "サイトの名前を入れて開き直してください / self-check: could not be made (the address of this page is not"
            . " known): open this page again with the site's name typed into the browser's address bar\n";
    }
    $url = 'http://' . $address['host'] . ($address['port'] === 80 ? '' : ':' . $address['port']) . $address['path'];
    // A server in front passed this page on: its own redirects and
    // refusals happen before this server, where the self-check cannot see.
    $front = isset($_SERVER['HTTP_X_FORWARDED_FOR']) || isset($_SERVER['HTTP_X_REAL_IP'])
        || isset($_SERVER['HTTP_FORWARDED']) || isset($_SERVER['HTTP_X_FORWARDED_PROTO'])
        ? "送信テスト: このページは、前段のサーバーを通って届きました。送信テストはこのサーバー"
            . "自身に送るので、前段のサーバーがするリダイレクトや拒否はわかりません。" . tandrevo_front_advice()[0]
            . " / self-check: this page came through another server in"
            . " front of this one; the self-check posts to this server itself, so a redirect or refusal made by the"
            . " server in front is not seen here. " . tandrevo_front_advice()[1] . "\n"
        : '';
    $tested = $front . "送信テスト（$url へ、プラグインと同じ暗号化なしの HTTP で） / self-check (a plain-HTTP POST to $url, as the plugin sends it)";
    $head = tandrevo_probe($address, $error);
    if ($head === null) {
        $tls = !empty($_SERVER['HTTPS']) && strtolower((string)$_SERVER['HTTPS']) !== 'off';
        return "$tested: 確認できませんでした: " . tandrevo_ask_error_ja($error) . "。"
            . ($address['port'] !== 80 || isset($_GET['port']) ? '' : "プラグインが送るポートが 80 でなければ、このページのアドレスの後に"
                . " ?port=番号 を付けて開き直してください。")
            . "サーバーが自分自身へ接続できないか（そう制限しているサーバー会社があります）、応答が遅すぎます。そのときは"
            . "このページの判定は使えません。下の 3 行を plugin.txt に書き、Windows で tandrevo-check.exe を使って確かめて"
            . "ください（install.ja.txt の 6 章）。判定するのは tandrevo-check.exe です"
            . ($tls ? "。それが「リダイレクト」と出したら、常時SSL の対象から受信スクリプトを外します（下の 1 行）" : '')
            . " / could not be made: $error. " . ($address['port'] !== 80 || isset($_GET['port']) ? ''
                : "If the plugin is to send to a port other than 80, open this page again with ?port=NUMBER after its"
                . " address. ")
            . "This server may not reach itself (some hosts forbid it), or answers too slowly; this page cannot judge"
            . " then. Write the three lines below into plugin.txt and check from Windows with tandrevo-check.exe"
            . " (install.en.txt, section 6), which is the judge" . ($tls ? ": if it says redirected, exempt the"
                . " receiver from \"always HTTPS\" (the line below)" : '') . "\n"
            . tandrevo_plugin_lines($address) . ($tls ? tandrevo_manual_line($address, false) : '');
    }
    $answer = tandrevo_probe_answer($head);
    $status = $answer['status'];
    $target = $answer['redirect'];
    if ($target !== null) {
        return "$tested: NG: リダイレクトされます（HTTP {$status}、$target へ）。プラグインの送信は届かないか、応答が"
            . "届きません。受信スクリプトと " . TANDREVO_ANSWER_FILE . " を、常時SSL などのリダイレクトの対象から外して"
            . "ください。\n"
            . "self-check: NOT OK: the POST is redirected (HTTP $status, to $target): the form or its answer is lost."
            . " Exempt this script and " . TANDREVO_ANSWER_FILE . " from the redirect (such as \"always HTTPS\").\n"
            . tandrevo_redirect_advice($address, $target);
    }
    if (!$answer['receiver']) {
        return "$tested: 確認できませんでした（HTTP {$status}、この受信スクリプトの応答ではありません）。"
            . tandrevo_other_answer_ja($status) . "そのあとこのページを開き直すか、Windows で tandrevo-check.exe を使って"
            . "確かめてください（install.ja.txt の 6 章）"
            . " / could not be made (HTTP $status, not this receiver's answer). " . tandrevo_other_answer_en($status)
            . " Then open this page again, or check from Windows with tandrevo-check.exe (install.en.txt, section 6)\n";
    }
    if ($answer['length']) {
        return "$tested: OK（応答に Content-Length があります） / self-check: OK (the answers carry a Content-Length)\n"
            . tandrevo_plugin_lines($address)
            . ($front === '' ? "tandrevo-check.exe が「リダイレクト」と出したら: " . tandrevo_front_advice()[0]
                . " / if tandrevo-check.exe says redirected: " . tandrevo_front_advice()[1] . "\n" : '');
    }
    return "$tested: NG: 応答が Content-Length なし（chunked）で届きます。"
        . "プラグインは呼び出しのたびに「HttpQueryInfo失敗」「Err code 12150」を表示します（送信は記録されます）。"
        . "PHP が CGI として動く Apache 2.4.59 以降では、receive.php は同じフォルダーの空のファイル "
        . TANDREVO_ANSWER_FILE . " を Apache に送らせて長さを付けます。そのファイルを作れるよう、フォルダーに書き込めるか、"
        . "そのファイルへのアクセスを .htaccess で禁じていないか確かめてください。\n"
        . "self-check: NOT OK: the answers arrive without a Content-Length (chunked). The plugin will show"
        . " \"HttpQueryInfo失敗\" and \"Err code 12150\" on every call (the forms are logged). Where PHP runs as CGI"
        . " under Apache 2.4.59 or later, receive.php has Apache send the empty file " . TANDREVO_ANSWER_FILE
        . " beside it, which gives the answer a length: check that the script can write that file into its folder,"
        . " and that no .htaccess denies access to it.\n";
}

// What to do when the check program says redirected while this page's
// self-check does not: the redirect is a server's in front of this one,
// which this page cannot see. [Japanese, English].
function tandrevo_front_advice(): array {
    return ["判定するのは Windows の tandrevo-check.exe です（install.ja.txt の 6 章）。送信テストが OK でも、"
        . "tandrevo-check.exe が「リダイレクト」と出すなら、リダイレクトしているのは前段のサーバーです。コントロールパネルに、"
        . "前段のサーバーのリダイレクトの設定（常時SSL など）があれば、受信スクリプトをその対象から外すか、オフにして"
        . "ください。なければ、前段のサーバーを通らない別の名前（サーバー会社が用意する初期ドメインなど）でこのページを開き直し、"
        . "そこに出る 3 行を使ってください。どちらもわからなければ、サーバー会社のサポートに、受信スクリプトのアドレスだけを"
        . "リダイレクトしないようにできるか尋ねてください",
        "tandrevo-check.exe on Windows is the judge (install.en.txt, section 6). If it says redirected while this"
        . " page's self-check is OK, the server in front redirects. If the control panel has that front's redirect"
        . " setting (such as \"always HTTPS\", 常時SSL), exempt the receiver from it, or switch it off; if not, open"
        . " this page again under another name that does not pass through the front (such as the server company's initial"
        . " domain), and use the three lines it shows there. If neither can be found, ask the server company's support whether"
        . " the receiver's address alone can be left unredirected"];
}

// What to try when the self-check's POST is answered by something other
// than this script with `$status`.
function tandrevo_other_answer_ja(int $status): string {
    if ($status === 401 || $status === 403) {
        return "サーバーが送信を断っています。コントロールパネルの WAF（不正アクセス対策）かアクセス制限が、受信スクリプトへの"
            . "送信を止めていないか確かめ、止めているならこのスクリプトを対象から外してください。";
    }
    if ($status === 404) {
        return "そのアドレスに受信スクリプトがありません。このページを、receive.php のあるフォルダーのアドレスで開き直して"
            . "ください。";
    }
    if ($status >= 500) {
        return "サーバーがエラーを返しました。.htaccess を変えたばかりなら、元に戻してください。";
    }
    return "サーバーか前段のサーバーが、受信スクリプトの代わりに応答しています。";
}

function tandrevo_other_answer_en(int $status): string {
    if ($status === 401 || $status === 403) {
        return "The server refuses the POST: see whether the control panel's WAF (web application firewall) or an"
            . " access restriction stops posts to this script, and if so exempt it.";
    }
    if ($status === 404) {
        return "No receiver is at that address: open this page at the address of the folder receive.php is in.";
    }
    if ($status >= 500) {
        return "The server answered with an error: if .htaccess was changed just now, put it back as it was.";
    }
    return "The server, or one in front of it, answers in this script's place.";
}

// The Japanese of why the log cannot be kept, naming the folder at fault.
function tandrevo_error_ja(string $error): string {
    $ja = [
        'cannot create the folder tandrevo-data beside the script' =>
            'このスクリプトのフォルダーに書き込めないため、tandrevo-data フォルダーを作れません',
        'cannot write into the folder tandrevo-data' => 'tandrevo-data フォルダーに書き込めません',
        'cannot lock tandrevo-data/.lock' =>
            'tandrevo-data フォルダーの .lock ファイルを開けないか、ロックできません（フォルダーかファイルに書き込めません）',
        'cannot create a log file in tandrevo-data' => 'tandrevo-data フォルダーにログのファイルを作れません',
        'the log file in tandrevo-data is read-only' => 'tandrevo-data フォルダーのログのファイルが読み取り専用です',
        TANDREVO_FOREIGN_LOG => 'tandrevo-data フォルダーの今月のログのファイル（名前が今月の -YYYY-MM.jsonl で終わる'
            . 'もの）が別のユーザーのもので、いまの PHP は書けません。PHP の動作方式を変える前の PHP が'
            . '作ったファイルです。ファイルマネージャーでそのファイルをダウンロードしてから削除してください。次の送信で'
            . '作り直します',
    ];
    return $ja[$error] ?? 'ログに書き込めません';
}

// The Japanese of a limit's refusal (tandrevo_refusal), its number kept.
function tandrevo_refusal_ja(string $refusal): string {
    $number = preg_match('/[0-9]+/', $refusal, $m) ? $m[0] : '';
    if (strpos($refusal, "this month's log") === 0) {
        return "今月のログが上限の $number MiB に達しました";
    }
    if (strpos($refusal, "the log's files") === 0) {
        return "ログのファイルが合わせて上限の $number MiB に達しました";
    }
    return "ログのディスクの空きが $number MiB を切りました";
}

// Whether forms are being logged, and the limits, as a line of the page:
// a state, not the log's size, which would tell anyone how much the library
// is used.
function tandrevo_room_state(string $path): string {
    $limits = 'limits: ' . (TANDREVO_MONTH_LIMIT_MB > 0 ? TANDREVO_MONTH_LIMIT_MB . ' MiB a month' : 'none a month')
        . ', ' . (TANDREVO_TOTAL_LIMIT_MB > 0 ? TANDREVO_TOTAL_LIMIT_MB . ' MiB in all' : 'none in all')
        . ', ' . (TANDREVO_MIN_FREE_MB > 0 ? TANDREVO_MIN_FREE_MB . ' MiB left free' : 'no free-space floor')
        . '; ' . (TANDREVO_KEEP_MONTHS > 0 ? 'a month is deleted when ' . TANDREVO_KEEP_MONTHS . ' months old'
            : 'every month is kept');
    // Near the limit a record no longer fits: NG once one of 1 KiB would not
    // (a usual record is about 150 bytes).
    $refusal = tandrevo_refusal(is_file($path) ? (int)filesize($path) : 0, 1024);
    if ($refusal !== null) {
        return "容量: NG: 記録を止めています（" . tandrevo_refusal_ja($refusal) . "）。receive.php の上限を見直すか、"
            . "残す月数を減らしてください / room: NOT OK, forms are not logged: $refusal ($limits)\n";
    }
    return "容量: OK / room: OK ($limits)\n";
}

// The owner of a file made for the purpose in the system's temporary folder
// (who PHP runs as, where the posix functions are disabled), or false.
function tandrevo_owner_of_a_new_file() {
    $probe = @tempnam(sys_get_temp_dir(), 'tandrevo');
    if ($probe === false) {
        return false;
    }
    $owner = @fileowner($probe);
    @unlink($probe);
    return $owner;
}

// The user PHP runs as here, or false where this server does not tell.
function tandrevo_runs_as() {
    return function_exists('posix_geteuid') ? posix_geteuid() : tandrevo_owner_of_a_new_file();
}

// Who PHP runs as here, and what the folder of this script must allow, as
// a line of the page (`$writable`: whether the log can be kept now). PHP
// that runs as the uploader (suEXEC, PHP-FPM or FastCGI as the site's user)
// refuses folders others can write; PHP that runs as the web server needs
// the folder writable by it, and no more than that: a folder anyone can
// write lets the host's other users replace this script.
function tandrevo_owner_state(bool $writable): string {
    $runs_as = tandrevo_runs_as();
    if ($runs_as === false) {
        if ($writable) {
            return "権限: ログは書けるので、フォルダーはこのままにしてください / permissions: the log is writable:"
                . " leave the folders as they are\n";
        }
        return "権限: PHP がどのユーザーとして動いているか、このサーバーではわかりません。上の「記録: NG」の行に出た"
            . "フォルダー（このスクリプトのフォルダーか tandrevo-data）の権限を 707 にして、このページを開き直してください。"
            . "まだ「記録: NG」なら 777 にします。ページが 500 エラーになったら 755 に戻し（PHP がアップロードしたユーザー"
            . "として動くサーバーです）、サーバー会社のサポートに、書き込めない理由を尋ねてください"
            . " / permissions: this server does not tell who PHP runs as. Make the folder the log line above names"
            . " (this script's folder, or tandrevo-data) 707 and open this page again; if the log is still NOT"
            . " writable, 777. If the page then answers 500, set it back to 755 (PHP runs as the uploader there) and"
            . " ask the server company's support why the folder cannot be written\n";
    }
    if ($runs_as === fileowner(__FILE__)) {
        return "権限: PHP はアップロードしたユーザーとして動いています。フォルダーは 755（705）のままで構いません。"
            . "707 や 777 にはしないでください（このようなサーバーでは 500 エラーになります）"
            . " / permissions: PHP runs as the user who uploaded this script: leave the folders at 755 (705);"
            . " do not make them 707 or 777 (such servers then answer 500)\n";
    }
    $kept = TANDREVO_KEEP_MONTHS > 0 ? TANDREVO_KEEP_MONTHS . ' か月たった月' : '';
    $files = "ログのファイルはこのユーザーのものになり、FTP では消せないことがあります。"
        . ($kept !== '' ? "古い月（{$kept}）は受信スクリプトが自分で削除します" : 'すべての月を残します');
    $files_en = "The log's files belong to that user, and FTP may not delete them; "
        . (TANDREVO_KEEP_MONTHS > 0 ? 'the script deletes a month itself once it is ' . TANDREVO_KEEP_MONTHS
            . ' months old' : 'every month is kept');
    if ($writable) {
        return "権限: PHP は Web サーバーのユーザーとして動いています。ログは書けるので、フォルダーはこのままに"
            . "してください。$files / permissions: PHP runs as the web server's user. The log is writable: leave"
            . " the folders as they are. $files_en\n";
    }
    return "権限: PHP は Web サーバーのユーザーとして動いています。上の「記録: NG」の行に出たフォルダー（このスクリプトの"
        . "フォルダーか tandrevo-data）を 707（だめなら 777）にしてください。$files / permissions: PHP runs as the web"
        . " server's user: make the folder the log line above names (this script's folder, or tandrevo-data) 707 (or"
        . " 777). $files_en\n";
}

// Under Apache with PHP as CGI (not FastCGI, which keeps PHP running), a
// line on what that holds and what to choose instead.
function tandrevo_speed_state(): string {
    if (PHP_SAPI !== 'cgi-fcgi' || isset($_SERVER['FCGI_ROLE'])
        || strncmp((string)($_SERVER['SERVER_SOFTWARE'] ?? ''), 'Apache', 6) !== 0) {
        return '';
    }
    return "速さ: PHP が CGI として動いています。プラグインの送信のたびに PHP を起動するので、受けられるのは、目安として 1 秒に"
        . " 20 件ほどです。16 件が同時に来ると、100 回に 1 回ほどプラグインの 1 秒を超え、利用者にメッセージが 2 つ出ます。"
        . "同時に使う人が少ない音源なら、このままで構いません。コントロールパネルで PHP の動作方式に「モジュール」「FastCGI」「PHP-FPM」を選べる"
        . "なら、そちらにしてください / speed: PHP runs as CGI, a PHP started for every form: roughly 20 forms a second."
        . " At 16 at once, about one call in a hundred takes longer than the plugin's second, and that user sees two"
        . " messages. Fine for a library a few people use at a time; if the control panel offers PHP as a module,"
        . " FastCGI or PHP-FPM, choose that\n";
}

// Whether a record can be appended to the month's file at `$path` (null:
// no log named yet), or that file made in tandrevo-data.
function tandrevo_log_writable(?string $path): bool {
    // A folder where the month's file should be is writable to PHP, yet no
    // record can be appended to it.
    return $path !== null && file_exists($path) ? is_file($path) && is_writable($path) : is_writable(TANDREVO_DATA);
}

// Why a form would not be logged now, or its answer not reach the plugin
// (the self-check over plain HTTP), as the reason; null when all is well:
// the monitor's answer. It logs nothing.
function tandrevo_monitor_refusal(): ?string {
    $path = tandrevo_log_path(substr(tandrevo_record_time(), 0, 7), $error);
    if ($path === null) {
        return $error;
    }
    if (!tandrevo_log_writable($path)) {
        return 'cannot append to the log';
    }
    $refusal = tandrevo_refusal(is_file($path) ? (int)filesize($path) : 0, TANDREVO_MONITOR_ROOM);
    if ($refusal !== null) {
        return $refusal;
    }
    $address = tandrevo_plugin_address();
    if ($address === null) {
        return 'the self-check could not be made: the address of this page is not known';
    }
    $head = tandrevo_probe($address, $error);
    if ($head === null) {
        return "the self-check could not be made: $error";
    }
    $answer = tandrevo_probe_answer($head);
    if ($answer['redirect'] !== null) {
        return "the POST is redirected (HTTP {$answer['status']}, to {$answer['redirect']})";
    }
    if (!$answer['receiver']) {
        return "the self-check's POST is not answered by this receiver (HTTP {$answer['status']})";
    }
    if (!$answer['length']) {
        return 'the answers arrive without a Content-Length';
    }
    return null;
}

// (Read from $_GET: some servers hand the query on as "monitor=". As on the
// page, "&port=N" names a port other than 80 for the self-check.)
if (in_array($_SERVER['REQUEST_METHOD'] ?? '', ['GET', 'HEAD'], true)
    && ($_GET[TANDREVO_MONITOR_QUERY] ?? null) === '' && array_diff(array_keys($_GET), [TANDREVO_MONITOR_QUERY, 'port']) === []) {
    $refusal = tandrevo_monitor_refusal();
    $said = $refusal === null ? 'OK' : 'NOT OK: ' . $refusal;
    tandrevo_send($refusal === null ? 200 : 503, $said . "\n",
        [tandrevo_result_header('monitor: ' . $said)]);
}
// The setup's button: only while the proof is there; otherwise such a POST
// is a form like any other, and refused as one.
if (($_SERVER['REQUEST_METHOD'] ?? '') === 'POST' && isset($_GET[TANDREVO_SETUP_QUERY]) && tandrevo_proof()) {
    tandrevo_setup();
}
if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    // What a browser shows on opening this script: it is up, whether it can
    // keep a log, and whether its answers reach the plugin with a length.
    // The log's own name is not told, nor any path of the server's before
    // the proof.
    $month = substr(tandrevo_record_time(), 0, 7);
    $path = tandrevo_log_path($month, $error);
    if (!tandrevo_log_writable($path)) {
        $runs_as = tandrevo_runs_as();
        $foreign = $path !== null && file_exists($path) && $runs_as !== false && @fileowner($path) !== $runs_as;
        $error = $error ?? ($foreign ? TANDREVO_FOREIGN_LOG : 'the log file in tandrevo-data is read-only');
    }
    if ($error === null) {
        tandrevo_delete_old_months($month);
    }
    // The month's file at fault is named by its month; its whole name,
    // which keeps the log private, only after the proof.
    $named = function (string $text, bool $ja) use ($month, $error, $path): string {
        if ($error !== TANDREVO_FOREIGN_LOG) {
            return $text;
        }
        $text = str_replace(['今月の -YYYY-MM.jsonl', '-YYYY-MM.jsonl'], [" -$month.jsonl", "-$month.jsonl"], $text);
        return tandrevo_proof() ? $text . ($ja ? "（{$path}）" : " ($path)") : $text;
    };
    $state = $error === null
        ? "記録: OK / the log is writable (in the folder tandrevo-data beside this script)\n"
        : "記録: NG: " . $named(tandrevo_error_ja($error), true) . " / the log is NOT writable: " . $named($error, false) . "\n";
    if (is_file(TANDREVO_OLD_LOG)) {
        $state .= "記録: NG: 以前のバージョンのログ tandrevo-log.jsonl がスクリプトの横に残っていて、誰でも読めます。"
            . "移動できませんでした。FTP かファイルマネージャーで tandrevo-data フォルダーへ移すか、削除してください"
            . " / NOT OK: the log of an earlier version, tandrevo-log.jsonl, is still beside this script, where anyone"
            . " can read it, and it could not be moved: move it into the folder tandrevo-data, or delete it\n";
    }
    $page = "Tandrevo receiver: send the plugin's form by POST.\n" . $state
        . ($error === null ? tandrevo_room_state($path) : '')
        . ($error === TANDREVO_FOREIGN_LOG ? '' : tandrevo_owner_state($error === null))
        . tandrevo_speed_state() . tandrevo_length_check()
        . 'Tandrevo receive.php ' . TANDREVO_VERSION . "\n";
    $button = tandrevo_offered();
    if ($button === null) {
        tandrevo_send(405, $page, ['Allow: POST']);
    }
    // The button needs a page of HTML; no other site may frame it.
    $port = isset($_GET['port']) && preg_match('/\A[0-9]{1,5}\z/', (string)$_GET['port']) ? '&port=' . $_GET['port'] : '';
    $html = function (string $text): string {
        return htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
    };
    tandrevo_send(405, "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><title>Tandrevo receive.php</title>"
        . "</head><body><pre style=\"white-space: pre-wrap\">" . $html($page) . "</pre>\n<form method=\"post\" action=\"?" . TANDREVO_SETUP_QUERY . $port
        . "\"><input type=\"hidden\" name=\"token\" value=\"" . tandrevo_setup_token() . "\"><button type=\"submit\">"
        . $html($button) . "</button></form></body></html>\n",
        ['Allow: POST', 'Content-Type: text/html; charset=utf-8', 'X-Frame-Options: DENY',
            "Content-Security-Policy: frame-ancestors 'none'"]);
}
$length = (string)($_SERVER['CONTENT_LENGTH'] ?? '');
if ($length === '') {
    tandrevo_reply(411, 'a Content-Length is required');
}
if (!preg_match('/\A[0-9]+\z/', $length)) {
    tandrevo_reply(400, 'bad Content-Length');
}
if ((float)$length > TANDREVO_MAX_BODY) {
    tandrevo_reply(413, 'body over ' . TANDREVO_MAX_BODY . ' bytes');
}
$body = (string)file_get_contents('php://input', false, null, 0, TANDREVO_MAX_BODY + 1);
if (strlen($body) < (int)$length) {
    // The client stopped part-way: what came may still read as a form,
    // another one than was sent.
    tandrevo_reply(400, 'body shorter than its Content-Length');
}
$fields = tandrevo_parse($body);
if (is_string($fields)) {
    tandrevo_reply(400, $fields);
}
$record = ['time' => tandrevo_record_time(), 'path' => tandrevo_utf8_path((string)($_SERVER['REQUEST_URI'] ?? ''))]
    + $fields;
$failure = tandrevo_log($record);
if ($failure !== null) {
    tandrevo_reply(...$failure);
}
tandrevo_reply(200);
