"""A stand-in for the tensor library: a GPU only when STUB_CUDA is "1"; seeds are written to STUB_LOG."""

import os


def _log(line):
    path = os.environ.get("STUB_LOG")
    if path:
        with open(path, "a") as out:
            out.write(line + "\n")


class _Cuda:
    @staticmethod
    def is_available():
        return os.environ.get("STUB_CUDA") == "1"

    @staticmethod
    def manual_seed_all(seed):
        _log("cuda seed %d" % seed)


class _Version:
    hip = os.environ.get("STUB_HIP") or None


cuda = _Cuda()
version = _Version()


def manual_seed(seed):
    _log("seed %d" % seed)
