# shellcheck shell=bash disable=SC2154 # $work and $nginx_port are the caller's
# nginx answering the node's requests with the node's replies as fixed text: the reference the
# HTTP benches (bench/http.sh, bench/scale.sh) measure the node against. Sourced, not run; the
# caller sets $work (nginx's pid file, error log and temporary paths go there) and $nginx_port.
#
# write_nginx_conf FILE [CPU...]: one process, pinned by the caller (taskset), when no CPU is
# named; else a master and a worker bound to each CPU named, each worker with a listening socket
# of its own (reuseport) that it empties at every wake-up (multi_accept). Sharing one socket and
# taking a connection an event, as nginx does by default, 256 connections opened at once left
# the last ones waiting: with one worker p99 went from 2.3 to 55 ms from one run to the next
# (2.2 to 3.0 ms with both settings), and of six workers one sat half idle (a p99 of 8.8 ms in
# its first run; 0.34 to 0.37 ms with both).
write_nginx_conf() { # file [cpu...]
  local file=$1 processes="master_process off;
worker_processes 1;" accept="" listen="" cpu mask
  shift
  if [ $# -gt 0 ]; then
    # One worker on each CPU named, under a master that only starts them. nginx reads each mask
    # from the right: CPU 0 is the last digit.
    processes="master_process on;
worker_processes $#;
worker_cpu_affinity"
    for cpu in "$@"; do
      mask=1
      for ((; cpu > 0; cpu--)); do mask+=0; done
      processes+=" $mask"
    done
    processes+=";"
    accept=" multi_accept on;"
    listen=" reuseport"
  fi
  cat >"$file" <<EOF
daemon off;
$processes
worker_rlimit_nofile 30000;
pid $work/nginx.pid;
error_log $work/nginx-error.log error;
events { worker_connections 20000;$accept }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port$listen;
    location = /stake {
      if (\$request_method = OPTIONS) {
        add_header Access-Control-Allow-Origin "*" always;
        add_header Access-Control-Allow-Methods "POST, OPTIONS" always;
        add_header Access-Control-Allow-Headers "Content-Type" always;
        return 200;
      }
      if (\$request_method = POST) {
        add_header Access-Control-Allow-Origin "*" always;
        add_header Access-Control-Allow-Methods "POST, OPTIONS" always;
        add_header Access-Control-Allow-Headers "Content-Type" always;
        return 200 "Stake successful";
      }
      return 405;
    }
    location = /unstake {
      default_type "text/plain; charset=utf-8";
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "POST, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type" always;
      return 200 "Unstake successful";
    }
    location = /claim-rewards {
      if (\$arg_address = nobody) {
        rewrite ^ /claim-refused last;
      }
      default_type "application/json";
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "GET, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type" always;
      return 200 '[{"Address":"c1234567","Amount":122,"Epoch":1}]\n';
    }
    location = /claim-refused {
      internal;
      default_type "text/plain; charset=utf-8";
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "GET, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type" always;
      add_header X-Content-Type-Options nosniff always;
      return 400 "no rewards available\n";
    }
    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\n";
    }
  }
}
EOF
}
