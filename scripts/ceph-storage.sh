#!/usr/bin/env bash
# A throw-away one-node Ceph cluster with its S3 gateway on 127.0.0.1, for the
# tests, the demo and the benchmarks (the packages come from
# scripts/install-deps.sh):
#
#   scripts/ceph-storage.sh start --dir DIR --cert PEM --key PEM --ca PEM --info FILE
#                                 [--port N] [--store memstore|bluestore] [--size GIB]
#                                 [--credentials FILE] [--bucket NAME] [--region NAME]
#                                 [--min-part-size BYTES] [--stop-with PID]
#   scripts/ceph-storage.sh stop --dir DIR [--keep]
#   scripts/ceph-storage.sh bucket --info FILE --name NAME [--delete]
#
# Details at the top of src/apps/stand_in/object_storage/ceph_storage.py.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/../src/apps/stand_in/object_storage/ceph_storage.py" "$@"
