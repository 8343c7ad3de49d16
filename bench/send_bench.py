#!/usr/bin/env python3
"""Send benchmark, run on demand for its figures:

    python3 bench/send_bench.py [--size-gib 2] [--build build-test] [--keep] [--tiny]

--tiny sends 40 MiB (three parts), only to show that the benchmark still
works (scripts/test does that with every bench/*.py); its figures mean
nothing. One file (default 2 GiB) in the page cache. nginx on loopback TLS is the part
sink (every PUT read whole and answered 200 with an ETag); the fake service
answers the API, with presigned URLs on an S3 host name that the driver's
--connect-to sends to nginx. Side by side:

  1. stage_finalize through the driver  vs  openssl dgst -sha256 (throughput)
  2. a whole send through the driver    vs  openssl dgst -sha256 + curl -T of
     the same bytes to the same sink
  3. the driver's peak resident memory during the send

The fake cannot verify bytes that went to nginx, so the file ends "failed" at
its completion; the time measured runs from start_send to that final file
state (hashing, presign, every part PUT, completion).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import harness  # noqa: E402

PART = 16 << 20
BUCKET_HOST = "bench-footage.s3.amazonaws.com"

NGINX_CONF = """
worker_processes 4;
daemon off;
master_process on;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {tmp};
  proxy_temp_path {tmp};
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certs}/server.pem;
    ssl_certificate_key {certs}/server.key;
    keepalive_requests 100000;
    client_max_body_size 0;
    client_body_buffer_size 32m;
    location / {{
      # The body is read whole (request buffering), then not passed on.
      proxy_pass http://127.0.0.1:{inner};
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
  server {{
    listen 127.0.0.1:{inner};
    location / {{
      add_header ETag '"0123456789abcdef0123456789abcdef"' always;
      return 200;
    }}
  }}
}}
"""


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(argv):
    t = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-gib", type=float, default=2.0)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-test"))
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--tiny", action="store_true", help="40 MiB: a check that the benchmark runs, not a figure")
    args = ap.parse_args()
    if args.tiny:
        args.size_gib = 40 / 1024
    os.environ["OSTREL_BIN_DIR"] = os.path.join(os.path.abspath(args.build), "bin")

    work = tempfile.mkdtemp(prefix="ostrel-bench-")
    shm = tempfile.mkdtemp(prefix="ostrel-bench-", dir="/dev/shm")
    os.chmod(shm, 0o777)
    procs = []
    try:
        size = int(args.size_gib * (1 << 30))
        path = os.path.join(work, "footage.mov")
        print(f"writing {size / (1 << 30):.2f} GiB of footage ...", flush=True)
        subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=open(path, "wb"), check=True)
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache

        fake = harness.FakeService()
        procs.append(fake)
        certs = fake.cert_dir
        port, inner = free_port(), free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=work, tmp=shm, port=port, inner=inner, certs=certs)
                        )
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(work, "nginx.stderr"), "wb"))
        time.sleep(0.5)
        if nginx.poll() is not None:
            raise SystemExit("nginx did not start: " + open(os.path.join(work, "nginx.stderr")).read())
        mapping = f"{BUCKET_HOST}:443:127.0.0.1:{port}"
        sink_url = f"https://{BUCKET_HOST}/reference/footage.mov"

        # 1. hashing
        openssl_s = min(timed(["openssl", "dgst", "-sha256", path]) for _ in range(2))
        drv = harness.Driver(fake, connect_to=[mapping])
        stage_s = []
        for _ in range(2):
            t = time.perf_counter()
            staged = drv.call("stage_finalize", {"stagedPaths": [path]}, timeout=600)
            stage_s.append(time.perf_counter() - t)
        stage_s = min(stage_s)
        drv.stop()

        # 2. the whole send, in a fresh driver so that its peak memory is the send's
        curl_s = min(timed(["curl", "-sS", "-o", "/dev/null", "--cacert", fake.ca, "--connect-to",
                            f"{BUCKET_HOST}:443:127.0.0.1:{port}", "-T", path, sink_url]) for _ in range(2))
        drv = harness.Driver(fake, connect_to=[mapping])
        harness.pair_driver(drv, fake)
        sess = fake.add_upload_session([{"client_ref": "clip-1", "size": size, "sha256": staged[0]["checksum_sha256"]}],
                                       url_host=BUCKET_HOST)
        f0 = sess["files"][0]
        plan = {"session_id": sess["session_id"], "assignment_id": "as_bench", "files": [
            {"client_ref": "clip-1", "file_id": f0["file_id"], "asset_id": f0["asset_id"], "source_path": path,
             "staged_path": path, "file_size": size, "checksum_sha256": staged[0]["checksum_sha256"]}]}
        t = time.perf_counter()
        drv.call("start_send", {"plan": plan})
        final = drv.wait_event("send-file-state", lambda p: p["state"] in ("verified", "failed"), timeout=1200)
        send_s = time.perf_counter() - t
        hwm = vm_hwm(drv.proc.pid)
        puts = len(fake.log("put"))
        drv.stop()
        nginx.terminate()
        nginx.wait(10)

        gib = size / (1 << 30)
        mib = 1 << 20
        print()
        print(f"file: {gib:.2f} GiB, {size // PART + (size % PART != 0)} parts of 16 MiB; cores: {os.cpu_count()}; "
              f"load average: {os.getloadavg()[0]:.1f}")
        print(f"{'':38}{'seconds':>10}{'GiB/s':>10}")
        print(f"{'openssl dgst -sha256':38}{openssl_s:10.2f}{gib / openssl_s:10.2f}")
        print(f"{'stage_finalize':38}{stage_s:10.2f}{gib / stage_s:10.2f}")
        print(f"{'  throughput ratio (target >= 0.95)':38}{openssl_s / stage_s:10.2f}")
        print(f"{'curl -T (one PUT to nginx)':38}{curl_s:10.2f}{gib / curl_s:10.2f}")
        print(f"{'openssl + curl':38}{openssl_s + curl_s:10.2f}")
        print(f"{'whole send (start_send to completion)':38}{send_s:10.2f}{gib / send_s:10.2f}")
        print(f"{'  send / (openssl + curl) (aim <= 0.8)':38}{send_s / (openssl_s + curl_s):10.2f}")
        print(f"{'driver peak RSS (MiB)':38}{hwm / mib:10.1f}   limit 96 (parts are streamed)")
        print(f"part PUTs seen by the fake: {puts} (they went to nginx); file ended {final['state']}"
              f" ({final['failure_reason']})")
    finally:
        for p in procs:
            p.stop()
        shutil.rmtree(shm, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
