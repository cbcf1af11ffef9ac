from chatterbox._stub import ChatterboxTTS
