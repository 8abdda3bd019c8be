"""Encoding an input's chunks on native threads and writing them in order, reading the next
chunk and writing the last one while a chunk is encoded."""
