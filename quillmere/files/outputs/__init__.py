"""The output folder and the files written into it: the lock, the temporary names, the .npy
vectors and the list of skipped documents."""
