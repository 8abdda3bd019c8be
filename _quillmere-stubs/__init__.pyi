# Type information for the native extension module `_quillmere`.
from typing import final

__all__ = ["PyTokenizer"]

@final
class PyTokenizer:
    def __new__(cls, vocab_json_path: str) -> PyTokenizer: ...
    def encode(self, text: str) -> list[int]: ...
