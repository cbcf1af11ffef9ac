"""Stand-in Chatterbox models: a short tone as a one-row list; every load and call goes to STUB_LOG."""

import json
import math
import os


def _log(line):
    path = os.environ.get("STUB_LOG")
    if path:
        with open(path, "a") as out:
            out.write(line + "\n")


class _Model:
    sr = 24000

    @classmethod
    def from_pretrained(cls, device):
        _log("load %s on %s HF_HUB_OFFLINE=%s TRANSFORMERS_OFFLINE=%s" % (
            cls.__name__, device, os.environ.get("HF_HUB_OFFLINE"), os.environ.get("TRANSFORMERS_OFFLINE")))
        return cls()

    def _tone(self, text, kwargs):
        _log("generate %s %s" % (json.dumps(text), json.dumps(kwargs, sort_keys=True)))
        return [[0.5 * math.sin(2 * math.pi * 440 * i / self.sr) for i in range(self.sr // 10)]]


class ChatterboxTurboTTS(_Model):
    def generate(self, text, audio_prompt_path=None, exaggeration=0.5, cfg_weight=0.5, temperature=0.8):
        return self._tone(text, dict(audio_prompt_path=audio_prompt_path, exaggeration=exaggeration,
                                     cfg_weight=cfg_weight, temperature=temperature))


class ChatterboxTTS(_Model):
    sr = 22050

    # The standard model takes no temperature.
    def generate(self, text, audio_prompt_path=None, exaggeration=0.5, cfg_weight=0.5):
        return self._tone(text, dict(audio_prompt_path=audio_prompt_path, exaggeration=exaggeration,
                                     cfg_weight=cfg_weight))


class ChatterboxMultilingualTTS(_Model):
    sr = None

    def generate(self, text, language_id=None, audio_prompt_path=None, exaggeration=0.5, cfg_weight=0.5,
                 temperature=0.8):
        self.sr = 24000
        return self._tone(text, dict(language_id=language_id, audio_prompt_path=audio_prompt_path,
                                     exaggeration=exaggeration, cfg_weight=cfg_weight, temperature=temperature))
