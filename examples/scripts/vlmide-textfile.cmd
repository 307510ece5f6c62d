@echo off
setlocal
rem Writes the IDE data set's metrics for the textfile collector of the Windows exporter. Run it from the Task
rem Scheduler every minute, as an account that may read HKLM\SYSTEM. vlmide-dump writes the file beside its
rem target and renames it over it, so the collector never reads half a file.
set TEXTFILE_DIR=C:\Program Files\windows_exporter\textfile_inputs
"%~dp0vlmide-dump.exe" --prometheus --output "%TEXTFILE_DIR%\vlmide.prom"
