"""A Dask cluster for a test: a scheduler and workers started here, listening on 127.0.0.1
only, stopped when the test leaves the with block.

    with dask_cluster(work, workers=2) as cluster:
        run(["ileaf2pnm-dask", cluster.address, ...])
"""
import os
import socket
import subprocess
from contextlib import contextmanager


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self, address, processes, log):
        self.address, self.processes, self.log = address, processes, log

    @property
    def workers(self):
        return self.processes[1:]

    def workers_listening(self):
        from distributed import Client
        with Client(self.address, timeout=60) as client:
            return list(client.scheduler_info()["workers"])


@contextmanager
def dask_cluster(work, workers=2):
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    log_path = work / "cluster.log"
    log = open(log_path, "wb")
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False")
    processes = [subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", str(port),
                                   "--no-dashboard"], stdout=log, stderr=log, env=env)]
    try:
        from distributed import Client
        for _ in range(workers):
            processes.append(subprocess.Popen(
                ["dask-worker", address, "--host", "127.0.0.1", "--nthreads", "1",
                 "--no-nanny", "--no-dashboard"], stdout=log, stderr=log, env=env))
        with Client(address, timeout=60) as client:
            client.wait_for_workers(workers, timeout=60)
        yield Cluster(address, processes, log_path)
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
        for process in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()
