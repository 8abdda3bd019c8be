"""Where documents come from: the inputs named on the command line, read front to back in
chunks of whole documents, as plain text, JSON Lines or Parquet, compressed or not."""
