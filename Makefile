# make build   install what is missing, configure and build every extension module (in-tree,
#              next to the Python files); WERROR=ON fails on any compiler warning (CI sets it)
# make run     install what is missing, build, migrate var/db.sqlite3 and serve on 127.0.0.1:8000,
#              with the periodic commands running beside it (manage.py run_schedule); its state
#              files, backups and imports go into var/
# make test    build, then run every test stage (tools/run-tests): the C++ tests, the fuzzer
#              (bounded), the Python tests on SQLite, the database-dependent ones again on a
#              private PostgreSQL, and the clock-dependent ones at chosen moments; each stage runs
#              whatever the others gave, a line per stage ends the run
PYTHON   ?= /usr/bin/python3
BUILD    ?= build
JOBS     ?= $(shell nproc)
FUZZ_SECONDS ?= 30
WERROR   ?= OFF
export WERROR
export PATH := /usr/sbin:/usr/bin:/sbin:/bin:$(PATH)

.PHONY: build deps run test test-cpp test-fuzz test-py test-pg test-clock migrations clean

# The configure step's output is shown only when it fails.
build: deps
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DWERROR=$(WERROR) >$(BUILD)/configure.log 2>&1 \
	  || { cat $(BUILD)/configure.log; echo "make build: configuring failed (log in $(BUILD)/configure.log)"; exit 1; }
	@cmake --build $(BUILD) -j $(JOBS)
	@$(PYTHON) tools/check-stale-modules.py

deps:
	@tools/install-deps

# Everything `make run` keeps is in the checkout's var/ (a server keeps it in /var/lib/quorvane),
# so it needs no directory outside the checkout and two checkouts on one machine never meet.
RUN_VAR := $(CURDIR)/var
run: export QUORVANE_STATE_DIR := $(RUN_VAR)
run: export QUORVANE_BACKUP_REQUEST := $(RUN_VAR)/backup-request
run: export QUORVANE_BACKUP_DIR := $(RUN_VAR)/backups
run: export QUORVANE_HTTPS_STATUS := $(RUN_VAR)/https-status
run: export QUORVANE_IMPORT_DIR := $(RUN_VAR)/imports
# The development server answers on the loopback address only, where plain HTTP stays on the machine.
run: export QUORVANE_PORTAL_ALLOW_HTTP := on

run: deps build
	@mkdir -p var
	$(PYTHON) manage.py migrate --noinput
	$(PYTHON) manage.py ensure_owner
	@echo "State files, backups and imports: $(RUN_VAR)"
	@echo "The customer portal answers plain HTTP here, on 127.0.0.1 only: http://127.0.0.1:8000/portal/"
	@# The periodic commands and the reactions of deploy/systemd, beside the development server,
	@# which also serves the static files (debug is off).
	@$(PYTHON) manage.py run_schedule & schedule=$$!; trap 'kill $$schedule 2>/dev/null' EXIT INT TERM; \
	  $(PYTHON) manage.py runserver --insecure 127.0.0.1:8000

test: deps build
	@tools/run-tests

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-fuzz:
	@tools/run-fuzzers $(FUZZ_SECONDS)

test-py:
	$(PYTHON) -m pytest -q -p no:cacheprovider

# pytest exits 5 when no test carries the marker; that is not a failure here, except under
# REQUIRE_PEERS (CI), where the database-dependent tests must have run.
test-pg:
	tools/with-postgres $(PYTHON) -m pytest -q -p no:cacheprovider -m postgres; rc=$$?; \
	  [ $$rc -eq 5 ] && [ "$${REQUIRE_PEERS:-0}" = 0 ] && rc=0; exit $$rc

# The tests marked `clock`, under faketime at a new year, the end of a month, a daylight-saving
# change and a leap day.
test-clock:
	@tools/test-clock

migrations:
	tools/remake-migrations

clean:
	rm -rf $(BUILD) build-fuzz
	find apps -name '*.so' -delete
