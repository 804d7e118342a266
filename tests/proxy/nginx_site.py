"""The shipped nginx site, set up as the proxy test runs it (a private prefix that includes the
shipped files unchanged, with its TLS block uncommented and a self-signed certificate) and as
the guide installs it into Debian's own layout."""

import os
import re
import shutil
import subprocess
import sys

from report import check

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SITE = os.path.join(ROOT, "deploy", "nginx", "vedur-idovo.conf")
SNIPPET = os.path.join(ROOT, "deploy", "nginx", "vedur-idovo-proxy.conf")


def nginx_conf(work, cert, key):
    """A main nginx.conf for a private prefix that includes the shipped files unchanged, and the
    TLS server block of the shipped site uncommented, with a self-signed certificate."""
    os.makedirs(os.path.join(work, "snippets"))
    shutil.copy(SNIPPET, os.path.join(work, "snippets", "vedur-idovo-proxy.conf"))
    with open(SITE) as f:
        site = f.read()
    block = re.search(r"^# server \{\n(?:#.*\n)*?^# \}\n", site, re.M)
    if not block:
        sys.exit("proxy_test: no commented TLS server block in " + SITE)
    tls = re.sub(r"^# ?", "", block.group(0), flags=re.M)
    tls = re.sub(r"ssl_certificate(\s+)\S+;", rf"ssl_certificate\g<1>{cert};", tls)
    tls = re.sub(r"ssl_certificate_key(\s+)\S+;", rf"ssl_certificate_key\g<1>{key};", tls)
    with open(os.path.join(work, "tls.conf"), "w") as f:
        f.write(tls)
    temp = "\n".join(f"    {kind}_temp_path {work}/{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log info;
events {{ worker_connections 1024; }}
http {{
    access_log off;
{temp}
    include {SITE};
    include {work}/tls.conf;
}}
""")
    return os.path.join(work, "nginx.conf")


def check_debian_layout(work):
    """The site installed as the guide says, into a copy of Debian's own /etc/nginx, passes
    `nginx -t` beside Debian's http-wide settings and its default site; and so does the
    default-server form in place of that site."""
    etc = os.path.join(work, "etc-nginx")
    shutil.copytree("/etc/nginx", etc, symlinks=True)
    shutil.copy(SITE, os.path.join(etc, "sites-available", "vedur-idovo"))
    shutil.copy(SNIPPET, os.path.join(etc, "snippets"))
    os.symlink("../sites-available/vedur-idovo", os.path.join(etc, "sites-enabled", "vedur-idovo"))
    conf = os.path.join(etc, "nginx.conf")
    with open(conf) as f:
        text = f.read().replace("/etc/nginx/", etc + "/")
    with open(conf, "w") as f:
        f.write(text)
    check(os.path.lexists(os.path.join(etc, "sites-enabled", "default")),
          "Debian's default site is enabled in the copy")
    result = subprocess.run(["nginx", "-t", "-c", conf], capture_output=True, text=True)
    check(result.returncode == 0, "beside Debian's default site, nginx -t passes", result.stderr)
    # The default-server form: its three lines in place of the named ones, Debian's site gone.
    with open(SITE) as f:
        site = f.read()
    named = "    listen 80;\n    listen [::]:80;\n    server_name node.example.org;\n"
    form = re.search(r"(    #   listen 80 default_server;\n.*?server_name _;\n)", site, re.S)
    if not check(named in site and form is not None,
                 "the site holds the named and the default-server form"):
        return
    site = site.replace(named, re.sub(r"^    #   ", "    ", form.group(1), flags=re.M))
    with open(os.path.join(etc, "sites-available", "vedur-idovo"), "w") as f:
        f.write(site)
    os.remove(os.path.join(etc, "sites-enabled", "default"))
    result = subprocess.run(["nginx", "-t", "-c", conf], capture_output=True, text=True)
    check(result.returncode == 0, "the default-server form, in place of Debian's, nginx -t passes",
          result.stderr)


def self_signed(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key,
                    "-out", cert], check=True, capture_output=True)
    return cert, key
