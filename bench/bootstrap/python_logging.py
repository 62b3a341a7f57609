"""Records per second of Python's logging.FileHandler with the uploader's
default file format and a flush after every record (FileHandler flushes each
record), the yardstick for bench_logging.

    python_logging.py <log file> [records]
"""
import logging
import sys
import time

path = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
handler = logging.FileHandler(path, encoding="utf-8")
formatter = logging.Formatter("%(asctime)s <%(name)s> [%(levelname)s] %(message)s")
formatter.converter = time.gmtime
handler.setFormatter(formatter)
logger = logging.getLogger("Bench.Python")
logger.addHandler(handler)
logger.setLevel(logging.INFO)
logger.propagate = False
start = time.perf_counter()
for i in range(count):
    logger.info("upload progress: chunk " + str(i) + " of the build sent")
elapsed = time.perf_counter() - start
handler.close()
print(f"python logging.FileHandler: {count / elapsed:.0f} records/s, "
      f"{elapsed / count * 1e9:.0f} ns per record")
