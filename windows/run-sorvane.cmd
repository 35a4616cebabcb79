@echo off
rem Starts Sorvane.exe from the folder this file lies in, waits for it and
rem returns its exit status, for a proxy checker to call after each check:
rem   0   done: the list was sorted, or there was none
rem   75  the list was still being written (or another run kept the folder
rem       busy): nothing changed, it is kept for the next run
rem   1   the run failed: the reason is in Event Viewer, Windows Logs,
rem       Application, source Sorvane; nothing was lost
rem Arguments given to this file are not passed on: a run takes none.
"%~dp0Sorvane.exe"
exit /b %ERRORLEVEL%
