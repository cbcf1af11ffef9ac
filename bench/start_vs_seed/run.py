#!/usr/bin/python3
"""Start to first 200 on GET /api/ for kelvo-engine and for a FastAPI + uvicorn app serving the same probe,
measured the same way side by side (alternating, a fresh process and data folder each time, the answer
polled over loopback every millisecond). Prints the median of each and their ratio.

usage: run.py ENGINE [ROUNDS]   (Debian's python3 with python3-fastapi and python3-uvicorn)"""
import os, socket, statistics, subprocess, sys, tempfile, time

PROBE_APP = """
from fastapi import FastAPI
app = FastAPI()
@app.get("/api/")
def probe():
    return {"status": "ok"}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answered(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def start_to_answer(command, env, port):
    began = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not answered(port):
            if child.poll() is not None:
                raise SystemExit(f"{command[0]} ended with status {child.returncode}")
            time.sleep(0.001)
        return time.perf_counter() - began
    finally:
        child.terminate()
        child.wait()


def main():
    engine = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    times = {"kelvo-engine": [], "FastAPI + uvicorn": []}
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "probe_app.py"), "w") as f:
            f.write(PROBE_APP)
        for i in range(rounds):
            port = free_port()
            data = os.path.join(work, f"data-{i}")
            env = dict(os.environ, PORT=str(port), APP_DATA_DIR=data)
            times["kelvo-engine"].append(start_to_answer([engine], env, port))
            port = free_port()
            env = dict(os.environ, PYTHONPATH=work)
            command = [sys.executable, "-m", "uvicorn", "probe_app:app", "--host", "127.0.0.1", "--port", str(port),
                       "--log-level", "warning"]
            times["FastAPI + uvicorn"].append(start_to_answer(command, env, port))
    medians = {name: statistics.median(values) * 1000 for name, values in times.items()}
    for name, value in medians.items():
        print(f"{name}: median {value:.1f} ms of {rounds}")
    print(f"ratio: {medians['kelvo-engine'] / medians['FastAPI + uvicorn']:.3f}")


if __name__ == "__main__":
    main()
