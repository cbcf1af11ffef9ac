from chatterbox._stub import ChatterboxTurboTTS
