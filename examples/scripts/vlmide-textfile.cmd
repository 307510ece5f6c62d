@echo off
setlocal
rem Writes the IDE data set's metrics for the textfile collector of the Windows exporter. Run it from the Task
rem Scheduler every minute, as an account that may read HKLM\SYSTEM. vlmide-dump writes the file beside its
rem target and renames it over it, so the collector never reads half a file. A missing folder is refused by name:
rem the exporter is not installed there, or TEXTFILE_DIR names another folder than the one it reads.
set TEXTFILE_DIR=C:\Program Files\windows_exporter\textfile_inputs
if not exist "%TEXTFILE_DIR%\" goto nofolder
"%~dp0vlmide-dump.exe" --prometheus --output "%TEXTFILE_DIR%\vlmide.prom"
exit /b %ERRORLEVEL%

:nofolder
>&2 echo vlmide-textfile.cmd: the exporter's folder "%TEXTFILE_DIR%" does not exist; install the Windows exporter with its textfile collector, or set TEXTFILE_DIR in this script to the folder it reads
exit /b 2
