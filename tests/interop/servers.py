"""The web servers receivers are deployed on, each started for a test on its
own free port of 127.0.0.1 with its own configuration and log folder, in the
foreground, and stopped after it: Apache httpd with PHP as a module, through
FastCGI (PHP-FPM) and as CGI; nginx with PHP-FPM; PHP's built-in server; the
Node.js receiver; and nginx as a reverse proxy in front of the Python
receiver. Each is a context manager that yields a Server.

Every shape takes `guard` (the receivers' limits against a full disk, as
{"month_limit_mb": N, "min_free_mb": N}; None: their defaults) and `clock`
(a clock file, as clock.move writes it, that a test moves the receivers'
clock with while they run; None: the test clock, clock.now()). Where a
shape's clock cannot be moved (contract.SHAPES' clock_movable), its
receiver keeps the real clock: shape_now() says which it reads."""
import contextlib
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import clock as test_clock  # noqa: E402
import contract  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RECEIVERS = os.path.join(ROOT, "tools", "receiver")
START_TIMEOUT = 30  # seconds; a cold Apache or nginx on a loaded machine takes a few


def clock_env(clock):
    """The environment that runs a receiver on the clock file `clock`, or
    on the test clock when there is none ({} where that is the real one)."""
    return test_clock.file_env(clock) if clock else test_clock.receiver_env()


def shape_now(shape):
    """The time the receiver of `shape` reads now, in seconds since the
    epoch: the test clock's, or the real one where the shape's cannot move."""
    return test_clock.now() if contract.SHAPES[shape].clock_movable else test_clock.real_now()


def receiver_guard_args(guard):
    """The command line options of receiver.js and receiver.py for `guard`."""
    args = []
    for key, value in (guard or {}).items():
        args += ["--" + key.replace("_", "-"), str(value)]
    return args


class Server:
    """One running shape: where to post, and where its logs are."""

    def __init__(self, label, port, url, form_logs, access_log, guessable_paths=(), docroot=None, *, folder,
                 writer, redirecting_port=None, tls_port=None):
        self.label = label
        self.port = port
        self.url = url                # the `url` of plugin.txt
        self._form_logs = form_logs   # the receiver's JSON lines, a file a month: a glob pattern
        self.access_log = access_log  # the server's own access log; None where it keeps none
        # Paths an outsider knows or can guess of where the log might be.
        self.guessable_paths = list(guessable_paths)
        self.docroot = docroot        # where the web server serves files from, if it does
        self.folder = folder          # the shape's own folder: its configuration, site and logs
        self.writer = writer          # the process that appends to the log
        # Apache's site that redirects to https, where one was asked for.
        self.redirecting_port, self.tls_port = redirecting_port, tls_port

    @property
    def form_logs(self):
        """The months' files, the oldest month first."""
        return sorted(glob.glob(self._form_logs))

    @property
    def log_folder(self):
        """The folder the receiver keeps its log files in."""
        return os.path.dirname(self._form_logs)

    @property
    def form_log(self):
        """The latest month's file; None while there is none."""
        found = self.form_logs
        return found[-1] if found else None

    def records(self):
        """Every record of every month, the oldest month first."""
        records = []
        for path in self.form_logs:
            with open(path, encoding="utf-8") as f:
                records += [json.loads(line) for line in f if line.strip()]
        return records

    def access_lines(self):
        if self.access_log is None or not os.path.exists(self.access_log):
            return []
        with open(self.access_log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process, what):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s exited at start with %s" % (what, process.returncode))
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise RuntimeError("%s does not listen on %d after %d s" % (what, port, START_TIMEOUT))


@contextlib.contextmanager
def running(command, ports, what, log_path=None, env=None, stop_signal=signal.SIGTERM):
    log = open(log_path, "ab") if log_path else subprocess.DEVNULL
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               env=dict(os.environ, **(env or {})), start_new_session=True)
    try:
        for port in ports:
            wait_listening(port, process, what)
        yield process
    finally:
        if process.poll() is None:
            os.killpg(process.pid, stop_signal)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        if log is not subprocess.DEVNULL:
            log.close()


@contextlib.contextmanager
def work_folder(prefix, keep=None, below=None):
    """A fresh folder (in the folder `below`), removed afterwards; or
    `keep`, an earlier one, left as it is (a server started again on what
    it left behind)."""
    if keep:
        yield keep
        return
    folder = tempfile.mkdtemp(prefix=prefix, dir=below)
    # Apache's and nginx's workers run as nobody when the tests run as root.
    os.chmod(folder, 0o777)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def nginx(folder, config, ports, log_path=None):
    """nginx with the configuration file `config`, its error log and
    temporary files in `folder`, listening on `ports` (running())."""
    return running(["/usr/sbin/nginx", "-p", folder, "-e", folder + "/error.log", "-c", config], ports, "nginx",
                   log_path, stop_signal=signal.SIGQUIT)


def self_signed_certificate(folder):
    """Writes key.pem and cert.pem for 127.0.0.1 into `folder`, good for two days."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", folder + "/key.pem", "-out", folder + "/cert.pem"],
                   check=True, capture_output=True)


def php_docroot(folder, guard=None):
    """The site with receive.php, its limits set to `guard` as a user edits them."""
    docroot = os.path.join(folder, "www")
    if os.path.exists(os.path.join(docroot, "tandrevo", "receive.php")):
        return docroot
    os.makedirs(os.path.join(docroot, "tandrevo"))
    with open(os.path.join(RECEIVERS, "receive.php"), encoding="utf-8") as f:
        script = f.read()
    for key, value in (guard or {}).items():
        line = re.compile(r"^const TANDREVO_%s = \d+;$" % key.upper(), re.M)
        script, found = line.subn("const TANDREVO_%s = %d;" % (key.upper(), value), script)
        assert found == 1, key
    with open(os.path.join(docroot, "tandrevo", "receive.php"), "w", encoding="utf-8") as f:
        f.write(script)
    for path in (docroot, os.path.join(docroot, "tandrevo")):
        os.chmod(path, 0o777)  # the script makes its log folder beside itself, as on shared hosting
    return docroot


# Where receive.php keeps its log, and where an outsider would look for it:
# the folder beside the script, its listing, the old log's name.
# The months' files only: a single log of 1.3.0 (log-<hex>.jsonl) lies beside them.
PHP_LOG = os.path.join("tandrevo", "tandrevo-data", "log-*-[0-9][0-9][0-9][0-9]-[0-9][0-9].jsonl")
PHP_GUESSES = ["/tandrevo/", "/tandrevo/tandrevo-log.jsonl", "/tandrevo/tandrevo-data/",
               "/tandrevo/tandrevo-data/log.jsonl", "/tandrevo/tandrevo-data/.htaccess"]


APACHE_MODULES = "/usr/lib/apache2/modules"


PREFORK = [
    "LoadModule mpm_prefork_module %s/mod_mpm_prefork.so" % APACHE_MODULES,
    # Enough children waiting for the test's eight callers at once: prefork
    # starts more only about once a second, and a caller kept waiting longer
    # than the plugin's one-second time-out gives up.
    "StartServers 10",
    "MinSpareServers 10",
    "MaxSpareServers 20",
    "MaxRequestWorkers 32",
]


# Requests a php-cgi under mod_fcgid serves: mod_fcgid retires it then, and
# php-cgi (PHP_FCGI_MAX_REQUESTS) ends itself then too, as mod_fcgid's
# manual's PHP example sets both. PHP's own 500 must not be the lower, or a
# request sent to a PHP on its way out is lost with a 500 (seen here: about
# 1 in 500 under load); and with both at 500, the processes a burst started
# retired together, and mod_fcgid, which scores each ending against new
# starts, started none for 17 s (seen here).
FCGID_MAX_REQUESTS = 10000


def php_wrapper(folder, env=None):
    """The program that starts php-cgi for Apache, in `folder`/cgi-bin, as a
    host puts it in the site's own folder; with `env` set for PHP."""
    bin_dir = os.path.join(folder, "cgi-bin")
    os.makedirs(bin_dir, exist_ok=True)
    wrapper = os.path.join(bin_dir, "php-cgi")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n" + "".join("export %s='%s'\n" % item for item in (env or {}).items())
                + "exec /usr/bin/php-cgi \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return wrapper


def php_lines(php, folder, clock=None):
    """How Apache runs PHP: "mod_php" (prefork, PHP inside Apache), ("fpm",
    PORT) (event, FastCGI to PHP-FPM on that port), ("cgi", TRUSTED)
    (prefork, php-cgi through Action, as suEXEC hosts have it; TRUSTED: the
    host's setting that keeps a CGI script's own Content-Length), ("fcgid",
    None) (prefork, php-cgi as FastCGI through mod_fcgid) or ("suexec",
    USER) (php-cgi through Action and suEXEC, as USER)."""
    if php == "mod_php":
        (module,) = glob.glob(os.path.join(APACHE_MODULES, "libphp*.so"))
        return PREFORK + ["LoadModule php_module %s" % module,
                '<FilesMatch "\\.php$">', "  SetHandler application/x-httpd-php", "</FilesMatch>"]
    kind, value = php
    if kind == "fpm":
        return ["LoadModule mpm_event_module %s/mod_mpm_event.so" % APACHE_MODULES,
                "LoadModule proxy_module %s/mod_proxy.so" % APACHE_MODULES,
                "LoadModule proxy_fcgi_module %s/mod_proxy_fcgi.so" % APACHE_MODULES,
                # As Debian's php-fpm configuration has it.
                '<FilesMatch ".+\\.php$">', '  SetHandler "proxy:fcgi://127.0.0.1:%d"' % value, "</FilesMatch>"]
    # mod_fcgid runs its PHP processes by Apache's clock: a faked one makes
    # it kill them as idle for days, so only PHP gets the clock.
    wrapper = php_wrapper(folder, dict(clock_env(clock), PHP_FCGI_MAX_REQUESTS=str(FCGID_MAX_REQUESTS))
                          if kind == "fcgid" else None)
    bin_dir = os.path.dirname(wrapper)
    if kind == "fcgid":
        ipc = os.path.join(folder, "fcgid")
        os.makedirs(ipc, exist_ok=True)
        os.chmod(ipc, 0o777)  # Apache's children, as nobody, keep their sockets there
        return PREFORK + ["LoadModule fcgid_module %s/mod_fcgid.so" % APACHE_MODULES,
                          "FcgidIPCDir %s" % ipc, "FcgidProcessTableFile %s/fcgid-shm" % ipc,
                          "FcgidMaxProcesses 16",
                          "FcgidMaxRequestsPerProcess %d" % FCGID_MAX_REQUESTS,
                          '<FilesMatch "\\.php$">', "  SetHandler fcgid-script", "</FilesMatch>",
                          "FcgidWrapper %s .php" % wrapper]
    lines = PREFORK + ["LoadModule cgi_module %s/mod_cgi.so" % APACHE_MODULES,
             "LoadModule actions_module %s/mod_actions.so" % APACHE_MODULES,
             "LoadModule alias_module %s/mod_alias.so" % APACHE_MODULES,
             "ScriptAlias /php-cgi-bin/ %s/" % bin_dir,
             "<Directory %s>" % bin_dir, "  Require all granted", "</Directory>",
             "Action php-cgi-script /php-cgi-bin/php-cgi",
             "AddHandler php-cgi-script .php"]
    if kind == "suexec":
        lines += ["LoadModule suexec_module %s/mod_suexec.so" % APACHE_MODULES,
                  "SuexecUserGroup %s %s" % value]
    elif value:
        lines += ["SetEnvIf Request_URI . ap_trust_cgilike_cl=1"]
    if clock_env(clock):
        lines += ["PassEnv " + " ".join(clock_env(clock))]
    return lines


def apache_config(folder, docroot, port, redirecting_site=None, allow_override="All", php="mod_php", clock=None):
    """A whole httpd.conf, as on rental servers; PHP as `php` (php_lines). With
    `redirecting_site` (plain port, TLS port or None, exempt path or None),
    a second site on the plain port sends every request elsewhere: to https
    on the TLS port, as a host's "always HTTPS" switch does, or, without a
    TLS port, to the main site over plain HTTP (how a redirect to an https
    address Windows trusts is followed, without needing that trust here)."""
    as_root = os.geteuid() == 0
    kind = php if isinstance(php, str) else php[0]
    lines = [
        "ServerName 127.0.0.1",
        "Listen 127.0.0.1:%d" % port,
        "PidFile %s/httpd.pid" % folder,
        "DefaultRuntimeDir %s" % folder,
        "Mutex file:%s default" % folder,
        "ErrorLog %s/error.log" % folder,
        "LogLevel warn",
        "LoadModule authz_core_module %s/mod_authz_core.so" % APACHE_MODULES,
        # What a .htaccess may use on rental servers: SetEnv, SetEnvIf.
        "LoadModule env_module %s/mod_env.so" % APACHE_MODULES,
        "LoadModule setenvif_module %s/mod_setenvif.so" % APACHE_MODULES,
        "LoadModule mime_module %s/mod_mime.so" % APACHE_MODULES,
        "LoadModule dir_module %s/mod_dir.so" % APACHE_MODULES,
        "LoadModule autoindex_module %s/mod_autoindex.so" % APACHE_MODULES,
        # For the rules of a site's .htaccess, as rental servers offer it.
        "LoadModule rewrite_module %s/mod_rewrite.so" % APACHE_MODULES,
    ] + php_lines(php, folder, clock) + [
        "TypesConfig /etc/mime.types",
        'LogFormat "%h \\"%r\\" %>s %B" tandrevo',
        "CustomLog %s/access.log tandrevo" % folder,
        "DocumentRoot %s" % docroot,
        # As rental servers have it: .htaccess files are read ("All"); and,
        # the worst case for a private file, folders without an index page
        # are listed; rewrite rules in .htaccess need FollowSymLinks. With
        # "None" the server reads no .htaccess at all.
        "<Directory %s>" % docroot,
        "  Require all granted",
        # mod_fcgid runs only what ExecCGI allows.
        "  Options Indexes FollowSymLinks%s" % (" ExecCGI" if kind == "fcgid" else ""),
        "  AllowOverride %s" % allow_override,
        "</Directory>",
    ]
    if kind == "suexec":
        # suEXEC runs scripts only for the web server's user it was built for.
        lines += ["User www-data", "Group www-data"]
    elif as_root:
        lines += ["User nobody", "Group nogroup"]
    if redirecting_site:
        plain, tls, exempt = redirecting_site
        target = "https://127.0.0.1:%d" % tls if tls else "http://127.0.0.1:%d" % port
        lines += [
            "Listen 127.0.0.1:%d" % plain,
            "<VirtualHost 127.0.0.1:%d>" % plain,
            "  RewriteEngine On",
            "  RewriteCond %{HTTPS} off",
        ]
        if exempt:
            lines += ["  RewriteCond %%{REQUEST_URI} !^%s$" % exempt.replace(".", "\\.")]
        lines += [
            "  RewriteRule ^ %s%%{REQUEST_URI} [R=301,L]" % target,
            "</VirtualHost>",
        ]
        if tls:
            lines += [
                "LoadModule ssl_module %s/mod_ssl.so" % APACHE_MODULES,
                "LoadModule socache_shmcb_module %s/mod_socache_shmcb.so" % APACHE_MODULES,
                "Listen 127.0.0.1:%d" % tls,
                "<VirtualHost 127.0.0.1:%d>" % tls,
                "  SSLEngine on",
                "  SSLCertificateFile %s/cert.pem" % folder,
                "  SSLCertificateKeyFile %s/key.pem" % folder,
                "</VirtualHost>",
            ]
    return "\n".join(lines) + "\n"


@contextlib.contextmanager
def php_fpm(folder, clock=None):
    """PHP-FPM for one site, on its own port, its workers running as the
    site's own user (not the web server's): yields the port."""
    (binary,) = glob.glob("/usr/sbin/php-fpm*")
    port = free_port()
    # Not the web server's user (nobody): the site's own, as PHP-FPM hosts
    # run each site; the script's files are then not the web server's.
    user = "user = daemon\ngroup = daemon\n" if os.geteuid() == 0 else ""
    config = os.path.join(folder, "php-fpm.conf")
    with open(config, "w") as f:
        f.write("[global]\npid = %(folder)s/php-fpm.pid\nerror_log = %(folder)s/php-fpm.log\n"
                "daemonize = no\n[site]\n%(user)slisten = 127.0.0.1:%(port)d\n"
                # As a small host gives one site; the load test's 64 callers queue at the socket.
                "pm = static\npm.max_children = 16\n" % dict(folder=folder, user=user, port=port))
        # The workers' environment is cleared; libfaketime looks at it again.
        for name, value in clock_env(clock).items():
            f.write("env[%s] = %s\n" % (name, value))
    with running([binary, "-F", "-y", config], [port], "php-fpm", os.path.join(folder, "php-fpm.out"),
                 env=clock_env(clock), stop_signal=signal.SIGQUIT) as process:
        yield port, process


APACHE_LABELS = {"mod_php": "Apache httpd + mod_php", "fpm": "Apache httpd (event) + PHP-FPM",
                 "cgi": "Apache httpd + PHP as CGI", "fcgid": "Apache httpd + mod_fcgid + php-cgi",
                 "suexec": "Apache httpd + PHP as CGI through suEXEC as the uploader"}
# suEXEC runs a script only below the document root it was built with, and
# only for a user of its own (not the web server's, uid 100 or more), who
# owns the program and its folder, neither writable by others.
SUEXEC_ROOT = "/var/www"
SUEXEC_USER = ("nobody", "nogroup")


def sites_below(shape):
    """Where `shape` wants the folders of its sites: None for anywhere."""
    return SUEXEC_ROOT if contract.SHAPES[shape].owner == "uploader" else None


@contextlib.contextmanager
def suexec_folder(keep=None):
    """A site's folder below suEXEC's document root, owned by the uploader
    (SUEXEC_USER) and writable by no one else, removed afterwards; or
    `keep`, made so."""
    import pwd
    user = pwd.getpwnam(SUEXEC_USER[0])
    folder = keep or tempfile.mkdtemp(prefix="tandrevo-suexec-", dir=SUEXEC_ROOT)
    try:
        os.chown(folder, user.pw_uid, user.pw_gid)
        os.chmod(folder, 0o755)
        yield folder
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


def hand_to_uploader(folder):
    """Gives the site's files to the uploader, as an FTP upload leaves them:
    theirs, writable by them only."""
    import pwd
    user = pwd.getpwnam(SUEXEC_USER[0])
    paths = [folder]
    for top, dirs, files in os.walk(folder):
        paths += [os.path.join(top, name) for name in dirs + files]
    for path in paths:
        os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(path, 0o755 if os.path.isdir(path) or os.path.basename(path) == "php-cgi" else 0o644)


@contextlib.contextmanager
def apache_php(php="mod_php", redirect=None, exempt=None, allow_override="All", keep=None, htaccess=None,
               trusted_length=False, guard=None, clock=None):
    """php: "mod_php", "fpm" or "cgi" (php_lines; for CGI, trusted_length
    says whether the host keeps a script's own Content-Length). redirect:
    None, "https" (to a TLS site with a certificate no one trusts) or "http"
    (to the main site, plain). allow_override: "All" (as rental servers have
    it) or "None" (no .htaccess is read). htaccess: the text of the site's
    top .htaccess, as a user writes it."""
    site = suexec_folder(keep) if php == "suexec" else work_folder("apache-", keep)
    with site as folder, contextlib.ExitStack() as stack:
        docroot = php_docroot(folder, guard)
        if htaccess is not None:
            with open(os.path.join(docroot, ".htaccess"), "w") as f:
                f.write(htaccess)
        php_process = None
        mode = php
        if php == "fpm":
            fpm_port, php_process = stack.enter_context(php_fpm(folder, clock))
            mode = ("fpm", fpm_port)
        elif php == "cgi":
            mode = ("cgi", trusted_length)
        elif php == "fcgid":
            mode = ("fcgid", None)
        elif php == "suexec":
            mode = ("suexec", SUEXEC_USER)
        port = free_port()
        ports = [port]
        site = None
        if redirect:
            plain = free_port()
            tls = free_port() if redirect == "https" else None
            site = (plain, tls, exempt)
            ports += [p for p in (plain, tls) if p]
        if redirect == "https":
            self_signed_certificate(folder)
        config = os.path.join(folder, "httpd.conf")
        with open(config, "w") as f:
            f.write(apache_config(folder, docroot, port, site, allow_override, mode, clock))
        if php == "suexec":
            hand_to_uploader(docroot)
            hand_to_uploader(os.path.join(folder, "cgi-bin"))
        command = ["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"]
        with running(command, ports, "apache2", os.path.join(folder, "stdout.log"),
                     env=clock_env(clock) if php not in ("fpm", "fcgid") else None,
                     stop_signal=signal.SIGTERM) as process:
            label = APACHE_LABELS[php]
            if php == "cgi" and trusted_length:
                label += " with the host's length setting"
            if allow_override != "All":
                label += ", no .htaccess read"
            # What writes the log: killed, it may leave a torn line.
            server = Server(label, port, "/tandrevo/receive.php", os.path.join(docroot, PHP_LOG),
                            os.path.join(folder, "access.log"), PHP_GUESSES, docroot,
                            folder=folder, writer=php_process or process,
                            redirecting_port=site[0] if site else None, tls_port=site[1] if site else None)
            yield server


def apache_mod_php(**options):
    return apache_php("mod_php", **options)


def apache_fpm(**options):
    return apache_php("fpm", **options)


def apache_cgi(**options):
    return apache_php("cgi", **options)


def apache_fcgid(**options):
    return apache_php("fcgid", **options)


def apache_suexec(**options):
    return apache_php("suexec", **options)


@contextlib.contextmanager
def nginx_apache_cgi(keep=None, guard=None, clock=None):
    """nginx in front of Apache with PHP as CGI, as many rental hosts layer
    them: the front passes the plain-HTTP POST through to Apache."""
    with apache_cgi(keep=keep, guard=guard, clock=clock) as backend:
        folder = os.path.join(backend.folder, "front")
        os.makedirs(folder, exist_ok=True)
        port = free_port()
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(nginx_config(folder, """server {
        listen 127.0.0.1:%(port)d;
        location / {
            proxy_pass http://127.0.0.1:%(backend)d;
            proxy_http_version 1.1;
            proxy_set_header Host $http_host;
            proxy_set_header X-Forwarded-For $remote_addr;
        }
    }""" % dict(port=port, backend=backend.port)))
        with nginx(folder, config, [port], os.path.join(folder, "nginx.out")) as web:
            server = Server("nginx in front of Apache httpd + PHP as CGI", port, backend.url, backend._form_logs,
                            os.path.join(folder, "access.log"), PHP_GUESSES, backend.docroot,
                            folder=folder, writer=backend.writer)
            yield server


@contextlib.contextmanager
def php_builtin(keep=None, guard=None, clock=None, ini=()):
    """PHP's built-in server on the site; `ini`: settings of the host's
    php.ini ("display_errors=1"), as -d options."""
    with work_folder("php-s-", keep) as folder:
        docroot = php_docroot(folder, guard)
        port = free_port()
        access = os.path.join(folder, "access.log")
        # Workers: requests at once really are served at once, so the lock counts.
        with running(["php"] + ["-d" + setting for setting in ini] + ["-S", "127.0.0.1:%d" % port, "-t", docroot],
                     [port], "php -S", access,
                     env=dict(clock_env(clock), PHP_CLI_SERVER_WORKERS="4")) as process:
            server = Server("php -S", port, "/tandrevo/receive.php", os.path.join(docroot, PHP_LOG), access,
                            PHP_GUESSES, docroot,
                            folder=folder, writer=process)
            yield server


# The stand-alone receivers serve no files: there is no path to guess.
RECEIVER_GUESSES = []


def month_file(log, month):
    """The file of `month` ("YYYY-MM", or a glob pattern) of a stand-alone
    receiver started with --log `log` naming a file."""
    stem, extension = os.path.splitext(log)
    return "%s-%s%s" % (stem, month, extension)


def months_of(log):
    """The months' files of a stand-alone receiver started with --log `log`."""
    return month_file(log, "[0-9][0-9][0-9][0-9]-[0-9][0-9]")


# The command lines that start the stand-alone receivers on `port`, logging to `log`.
# They run on the test clock.
STAND_ALONE = {
    "node": lambda port, log: test_clock.on_test_clock(
        ["node", os.path.join(RECEIVERS, "receiver.js"), str(port), "--log", log, "--path", "/tandrevo"]),
    "python": lambda port, log: test_clock.on_test_clock(
        [sys.executable, os.path.join(RECEIVERS, "receiver.py"), str(port), "--log", log]),
}


@contextlib.contextmanager
def node_receiver(keep=None, guard=None, clock=None):
    with work_folder("node-", keep) as folder:
        port = free_port()
        log = os.path.join(folder, "tandrevo-log.jsonl")
        access = os.path.join(folder, "access.log")
        command = ["node", os.path.join(RECEIVERS, "receiver.js"), str(port), "--log", log, "--path", "/tandrevo"]
        with running(command + receiver_guard_args(guard), [port], "node receiver.js", access,
                     env=clock_env(clock)) as process:
            server = Server("Node.js", port, "/tandrevo", months_of(log), access, RECEIVER_GUESSES,
                            folder=folder, writer=process)
            yield server


@contextlib.contextmanager
def python_receiver(keep=None, guard=None, clock=None):
    """The Python receiver alone, as on one's own machine."""
    with work_folder("python-", keep) as folder:
        port = free_port()
        log = os.path.join(folder, "tandrevo-log.jsonl")
        command = [sys.executable, os.path.join(RECEIVERS, "receiver.py"), str(port), "--log", log]
        with running(command + receiver_guard_args(guard), [port], "receiver.py",
                     os.path.join(folder, "receiver.out"), env=clock_env(clock)) as process:
            # Its printed lines are the forms, not the answers: no access log.
            server = Server("Python", port, "/tandrevo", months_of(log), None, RECEIVER_GUESSES,
                            folder=folder, writer=process)
            yield server


# The Windows build trees; the Windows receiver among the shapes is the
# product's, the i686 tree's, run by 32-bit Wine.
LANES_DIR = os.environ.get("TANDREVO_LANES_DIR", os.path.join(ROOT, "build"))
WINE = {"x86_64": ("/usr/lib/wine/wine64", "win64"), "i686": ("/usr/lib/wine/wine", "win32")}


# Seconds to make a Wine prefix and start its server, with room for a loaded
# machine.
WINE_READY_TIMEOUT = 300


def wine_command(lane, program, *args, build=None):
    """The command that runs `program` under the Wine prefix of the `lane`
    tree (in `build`; default: LANES_DIR's)."""
    return [os.path.join(ROOT, "cmake", "wine-run.sh"), *WINE[lane],
            os.path.join(build or os.path.join(LANES_DIR, lane), "wineprefix"), program, *args]


@contextlib.contextmanager
def windows_receiver(keep=None, guard=None, clock=None, lane="i686"):
    """tandrevo-receiver.exe of the `lane` tree, as on the author's own PC,
    logging to a folder. Wine keeps its own clock: `clock` cannot move it."""
    if clock:
        raise ValueError("the Windows receiver under Wine keeps the real clock")
    # Wine's own start is not the receiver's: making the prefix took 42 s
    # under qemu here, starting its server again after a pause 7 s.
    subprocess.run(wine_command(lane, "--ready"), stdin=subprocess.DEVNULL, check=True, timeout=WINE_READY_TIMEOUT)
    with work_folder("windows-", keep) as folder:
        port = free_port()
        program = os.path.join(LANES_DIR, lane, "tandrevo-receiver.exe")
        command = wine_command(lane, program, "--port", str(port), "--log", "Z:" + folder)
        with running(command + receiver_guard_args(guard), [port], "tandrevo-receiver.exe",
                     os.path.join(folder, "receiver.out")) as process:
            server = Server("tandrevo-receiver.exe (%s, Wine)" % lane, port, "/tandrevo",
                            os.path.join(folder, "tandrevo-log-[0-9][0-9][0-9][0-9]-[0-9][0-9].jsonl"), None,
                            RECEIVER_GUESSES,
                            folder=folder, writer=process)
            yield server


# The library name the harness sends, with what form encoding must get right.
DLL_LIBRARY_NAME = "表示テスト あ&=+% 声"
# Calls of one run that may connect only at a second attempt (see interop_client).
MAX_CONNECT_RETRIES = 2


def call_dll(build, lane, port, url, threads=1, calls=1, server="127.0.0.1"):
    """Runs interop_client of the `lane` tree in `build`: the real DLL called
    from `threads` threads `calls` times each, for plugin.txt's `server`,
    `port` and `url`; returns (calls made, box texts). Calls whose
    connection failed before anything was sent were made once more by the
    harness; how many is printed."""
    command = wine_command(lane, os.path.join(build, "tests", "interop_client.exe"),
                           os.path.join(build, "tandrevo.dll"), server, str(port), url, str(threads), str(calls),
                           build=build)
    env = dict(os.environ, LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")
    done = subprocess.run(command, capture_output=True, timeout=600, env=env)
    out = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or "calls=" not in out:
        raise AssertionError("harness failed (%d): %s %s" % (done.returncode, out,
                                                            done.stderr.decode("utf-8", "replace")))
    boxes = [line[5:] for line in out.splitlines() if line.startswith("box: ")]
    made = int(out.split("calls=")[1].split()[0])
    retries = int(out.split("connect_retries=")[1].split()[0])
    if retries:
        print("\n(%d of %d calls connected only at the second attempt)" % (retries, made), flush=True)
    # The harness retries only on the 32-bit lane, where the platform's rare
    # refused connect was measured (2 in about 7,000 calls); more than this
    # in one run is no longer rare, and is a fault to look at.
    if retries > MAX_CONNECT_RETRIES:
        raise AssertionError("%d of %d calls were refused a connection at first (at most %d allowed)"
                             % (retries, made, MAX_CONNECT_RETRIES))
    return made, boxes


def nginx_config(folder, server_block):
    user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
    return """daemon off;
%(user)sworker_processes 1;
pid %(folder)s/nginx.pid;
error_log %(folder)s/error.log warn;
# Debian's own nginx.conf has 768: a proxied request holds two
# connections, so 256 callers at once need 512 and more.
events { worker_connections 768; }
http {
    access_log %(folder)s/access.log combined;
    client_body_temp_path %(folder)s/client_body;
    proxy_temp_path %(folder)s/proxy;
    fastcgi_temp_path %(folder)s/fastcgi;
    uwsgi_temp_path %(folder)s/uwsgi;
    scgi_temp_path %(folder)s/scgi;
    %(server)s
}
""" % dict(user=user, folder=folder, server=server_block)


@contextlib.contextmanager
def nginx_python(keep=None, guard=None, clock=None):
    with work_folder("nginx-", keep) as folder:
        port, backend = free_port(), free_port()
        log = os.path.join(folder, "tandrevo-log.jsonl")
        receiver = [sys.executable, os.path.join(RECEIVERS, "receiver.py"), str(backend), "--log", log]
        receiver += receiver_guard_args(guard)
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(nginx_config(folder, """server {
        listen 127.0.0.1:%(port)d;
        # The location block of the deployment guide.
        %(location)s
    }""" % dict(port=port, location=contract.NGINX_LOCATION.replace("BACKEND", "127.0.0.1:%d" % backend)
                .replace("\n", "\n        "))))
        with running(receiver, [backend], "receiver.py", os.path.join(folder, "receiver.out"),
                     env=clock_env(clock)) as process, \
                nginx(folder, config, [port], os.path.join(folder, "nginx.out")) as web:
            server = Server("nginx -> Python receiver", port, "/tandrevo", months_of(log),
                            os.path.join(folder, "access.log"),
                            RECEIVER_GUESSES,
                            folder=folder, writer=process)
            yield server


@contextlib.contextmanager
def tls_front(backend_port):
    """nginx ending TLS in front of a site, as many rental servers have it:
    a plain port and a TLS port (a certificate of its own), both passed to
    `backend_port` with X-Forwarded-Proto. Yields (plain port, TLS port)."""
    with work_folder("front-") as folder:
        self_signed_certificate(folder)
        plain, tls = free_port(), free_port()
        passing = """location / {
                proxy_pass http://127.0.0.1:%d;
                proxy_set_header Host $host;
                proxy_set_header X-Forwarded-Proto $scheme;
            }""" % backend_port
        block = """server {
        listen 127.0.0.1:%(plain)d;
        %(passing)s
    }
    server {
        listen 127.0.0.1:%(tls)d ssl;
        ssl_certificate %(folder)s/cert.pem;
        ssl_certificate_key %(folder)s/key.pem;
        %(passing)s
    }""" % dict(plain=plain, tls=tls, folder=folder, passing=passing)
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(nginx_config(folder, block))
        with nginx(folder, config, [plain, tls], os.path.join(folder, "nginx.out")):
            yield plain, tls


@contextlib.contextmanager
def nginx_fpm(keep=None, guard=None, clock=None):
    """nginx serving the site's files, PHP through PHP-FPM, as Debian's
    example site has it; folder listings on, the worst case for a log."""
    with work_folder("nginx-fpm-", keep) as folder, php_fpm(folder, clock) as (fpm_port, fpm):
        docroot = php_docroot(folder, guard)
        port = free_port()
        site = """server {
        listen 127.0.0.1:%(port)d;
        root %(docroot)s;
        autoindex on;
        location ~ \\.php$ {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass 127.0.0.1:%(fpm)d;
        }
    }""" % dict(port=port, docroot=docroot, fpm=fpm_port)
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(nginx_config(folder, site))
        with nginx(folder, config, [port], os.path.join(folder, "nginx.out")) as web:
            server = Server("nginx + PHP-FPM", port, "/tandrevo/receive.php", os.path.join(docroot, PHP_LOG),
                            os.path.join(folder, "access.log"), PHP_GUESSES, docroot,
                            folder=folder, writer=fpm)
            yield server


# How each shape is started; what a test must know of it is its row in
# contract.SHAPES, whose order the shapes keep.
STARTERS = {
    "apache-mod-php": apache_mod_php,
    "apache-fpm": apache_fpm,
    "apache-cgi": apache_cgi,
    "apache-fcgid": apache_fcgid,
    "apache-suexec": apache_suexec,
    "nginx-apache-cgi": nginx_apache_cgi,
    "nginx-fpm": nginx_fpm,
    "php-builtin": php_builtin,
    "node": node_receiver,
    "nginx-python": nginx_python,
    "python": python_receiver,
    "windows": windows_receiver,
}
assert set(STARTERS) <= set(contract.SHAPES), "a shape with no row of facts"
SHAPES = {name: STARTERS[name] for name in contract.SHAPES if name in STARTERS}


def shapes_where(**facts):
    """The shapes started here whose facts are those given (contract.Shape's fields)."""
    return contract.shapes_where(SHAPES, **facts)


def one_shape_per(*facts):
    """One shape started here for each combination of the named facts' values."""
    return contract.one_shape_per(facts, SHAPES)


# A WordPress site's .htaccess, as WordPress writes it.
WORDPRESS_RULES = """# BEGIN WordPress
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteBase /
RewriteRule ^index\\.php$ - [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /index.php [L]
</IfModule>
# END WordPress
"""

# The rules a rental host's control panel and WordPress leave in the
# document root's .htaccess, its "always HTTPS" (常時SSL) switch on: a
# redirect to another name over http first (which is not the one to
# exempt), then the redirect to https, then WordPress's own rules. TLS
# stands for the https site's port.
RENTAL_HTACCESS = """# BEGIN the host's name without www
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteCond %{HTTP_HOST} ^www\\.example\\.com$ [NC]
RewriteRule ^(.*)$ http://example.com/$1 [R=301,L]
</IfModule>
# END the host's name without www
# BEGIN always-on SSL (written by the control panel)
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteCond %{HTTPS} off
RewriteRule ^(.*)$ https://127.0.0.1:TLS/$1 [R=301,L]
</IfModule>
# END always-on SSL
""" + WORDPRESS_RULES


@contextlib.contextmanager
def rental_host(redirect="htaccess", keep=None, allow_override="All", htaccess=None, file_limit_kb=None):
    """A stand-in rental host: Apache with PHP as CGI, a plain-HTTP and an
    https site on the same document root (its certificate trusted by no
    one), and the control panel's always-HTTPS switch on, its redirect in
    the document root's .htaccess (redirect="htaccess", RENTAL_HTACCESS
    unless `htaccess` gives another), in the server's configuration
    (redirect="server", where no .htaccess can exempt anything), or off
    (None, the switch turned off). Started again on `keep`, the folder of
    one before, it keeps its site as that one left it. With
    `file_limit_kb`, the site's quota is nearly used up: no file its
    server writes grows past that many KiB. The server's
    `redirecting_port` is the plain site's, `tls_port` the https one's."""
    with work_folder("rental-", keep) as folder:
        docroot = php_docroot(folder)
        port, tls = free_port(), free_port()
        if redirect == "htaccess" or htaccess is not None:
            with open(os.path.join(docroot, ".htaccess"), "w") as f:
                f.write((htaccess or RENTAL_HTACCESS).replace("TLS", str(tls)))
        if not os.path.exists(os.path.join(folder, "cert.pem")):
            self_signed_certificate(folder)
        lines = [apache_config(folder, docroot, port, None, allow_override, ("cgi", False)),
                 # As every Apache ships: .htaccess and its copies are not served.
                 '<Files ".ht*">', "  Require all denied", "</Files>",
                 # As rental hosts serve a site's top page: WordPress's is index.php.
                 "DirectoryIndex index.html index.php"]
        if redirect == "server":
            lines += ["RewriteEngine On", "RewriteCond %{HTTPS} off",
                      "RewriteRule ^ https://127.0.0.1:%d%%{REQUEST_URI} [R=301,L]" % tls]
        lines += ["LoadModule ssl_module %s/mod_ssl.so" % APACHE_MODULES,
                  "LoadModule socache_shmcb_module %s/mod_socache_shmcb.so" % APACHE_MODULES,
                  "Listen 127.0.0.1:%d" % tls, "<VirtualHost 127.0.0.1:%d>" % tls, "  SSLEngine on",
                  "  SSLCertificateFile %s/cert.pem" % folder, "  SSLCertificateKeyFile %s/key.pem" % folder,
                  "</VirtualHost>"]
        config = os.path.join(folder, "httpd.conf")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        command = ["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"]
        if file_limit_kb:
            # A write past the limit then fails (EFBIG), as at a full quota,
            # instead of ending the process.
            command = ["bash", "-c", 'trap "" XFSZ; ulimit -f %d; exec "$@"' % file_limit_kb, "bash"] + command
        with running(command, [port, tls], "apache2",
                     os.path.join(folder, "stdout.log"), env=clock_env(None)) as process:
            yield Server("a rental host: Apache httpd + PHP as CGI, always HTTPS (%s)" % redirect, port,
                         "/tandrevo/receive.php", os.path.join(docroot, PHP_LOG), os.path.join(folder, "access.log"),
                         PHP_GUESSES, docroot, folder=folder, writer=process, redirecting_port=port, tls_port=tls)
