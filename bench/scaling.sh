#!/usr/bin/env bash
# Requests per second of the gallery service behind HAProxy with 1, 2 and 3 instances on one
# PostgreSQL server and one shared data folder: the deployment test's load (64 connections of
# uploads, gallery lists, public pages and selection toggles) with no instance killed, and a load
# of reads alone (gallery lists, public pages, photo lists) that writes nothing, each run
# SCALING_RUNS times (default 5) per instance count, THROUGHPUT_SECONDS (default 4) each.
# Prints min-median-max per count and the ratio 3 vs 1 as min-median-max (the ratio of the
# minima, medians and maxima). The instances share the machine with PostgreSQL, HAProxy and
# the load itself, so the ratio says how far the CPUs it has let more instances help.
#
#   bench/scaling.sh GALLERY_PROGRAM
#
# GALLERY_PROGRAM is build/*/server/orrisdune-gallery (a release build for real figures).
# PostgreSQL 15 and HAProxy come from scripts/bootstrap; as root, the servers run as nobody.
set -euo pipefail
program=$(realpath "${1:?usage: scaling.sh GALLERY_PROGRAM}")
cd "$(dirname "$0")/.."
exec timeout 1800 node tests/deploy/deploy.mjs "$program" --throughput-only --runs "${SCALING_RUNS:-5}"
