"""The `Tokenizer` layer: the class, its batches, and the definition file behind it."""

from .tokenizer import Tokenizer
from .tokenizer import _unpickle as _unpickle  # where pickles of earlier versions look for it

__all__ = ["Tokenizer"]
