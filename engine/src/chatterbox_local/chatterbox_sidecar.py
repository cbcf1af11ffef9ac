"""The Chatterbox models for the Veltrane engine.

The model packages are Python-only, so the engine runs them in this process and speaks to it in JSON lines
on standard input and output: one request, one reply. The engine decides everything else (devices, which
model, which arguments); this script only does what a request says.
"""

import array
import importlib
import inspect
import json
import os
import sys


def _probe(_request, _state):
    try:
        import torch

        hip = getattr(getattr(torch, "version", None), "hip", None)
        return {"cuda": bool(torch.cuda.is_available()), "hip": str(hip) if hip else "", "error": None}
    except Exception as exc:  # the engine words the fallback
        return {"cuda": False, "hip": "", "error": str(exc)}


def _load(request, state):
    module = importlib.import_module(request["module"])
    model = getattr(module, request["class"]).from_pretrained(device=request["device"])
    state["model"] = model
    try:
        names = list(inspect.signature(model.generate).parameters)
    except (TypeError, ValueError):
        names = []
    sr = getattr(model, "sr", None)
    return {"ok": True, "sr": int(sr) if sr is not None else None, "params": names}


def _seed(request, _state):
    try:
        import torch

        torch.manual_seed(request["seed"])
        if torch.cuda.is_available():
            torch.cuda.manual_seed_all(request["seed"])
    except Exception:
        pass
    return {"ok": True}


def _samples(wav):
    if hasattr(wav, "detach"):
        wav = wav.detach().cpu()
        wav = wav.numpy() if hasattr(wav, "numpy") else wav
    if hasattr(wav, "tolist"):
        wav = wav.tolist()
    if isinstance(wav, (list, tuple)) and wav and isinstance(wav[0], (list, tuple)):
        wav = wav[0]
    return array.array("f", (float(x) for x in wav))


def _generate(request, state):
    wav = state["model"].generate(request["text"], **request["kwargs"])
    samples = _samples(wav)
    if sys.byteorder != "little":
        samples.byteswap()
    # The engine made this file (mode 0600) and reads it back.
    with open(request["output"], "r+b") as out:
        out.truncate(0)
        out.write(samples.tobytes())
    return {"ok": True, "samples": len(samples)}


OPS = {"probe": _probe, "load": _load, "seed": _seed, "generate": _generate}


def main():
    state = {}
    out = sys.stdout
    # Model code may print; only protocol lines go to the engine.
    sys.stdout = sys.stderr
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
            reply = OPS[request["op"]](request, state)
        except Exception as exc:
            reply = {"error": str(exc) or type(exc).__name__}
        out.write(json.dumps(reply) + "\n")
        out.flush()


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main()
