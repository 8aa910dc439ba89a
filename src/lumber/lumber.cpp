// The rotating log-file writer.
