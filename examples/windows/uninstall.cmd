@echo off
rem Undoes install.cmd: deletes the scheduled task "vlmide textfile", the Event Log source "vlmide", the files the
rem folder's vlmide-files.txt names (what install.cmd copied there), its vlmide.prom, and the folder and the
rem folders above it that install.cmd made (vlmide-folders.txt) when nothing else is left in them; first the
rem Windows service "vlmide", stopped, when install.cmd /service registered it.
rem   uninstall.cmd "C:\Program Files\Velmar\Storage Agent"
rem From an elevated prompt, with the agent stopped (it holds vlmide.dll loaded). What is already gone is no
rem failure, so it can be run again. Exit status: 0 done, 1 usage, 2 a file could not be deleted, 3 the
rem registry could not be written, 4 the scheduled task could not be deleted, 5 the service could not be stopped
rem or deleted.
rem As in install.cmd, the loops only set flags and call subroutines (Wine's cmd), and no parenthesised block
rem expands a path.
setlocal EnableExtensions
if "%~1"=="" goto usage
if not "%~2"=="" goto usage
set "TARGET=%~f1"
set "LIST=vlmide-files.txt"
set "FOLDERS=vlmide-folders.txt"
set "EVENTSOURCE=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\vlmide"
set "TASK=vlmide textfile"
set STATUS=0
call :service_remove
if errorlevel 1 set STATUS=5

rem A task that is there is listed; an answer of 0 that lists nothing is no task either.
set "LISTING=%TEMP%\vlmide-uninstall-%RANDOM%.txt"
set TASKFOUND=0
schtasks /query /tn "%TASK%" >"%LISTING%" 2>nul
if not errorlevel 1 for %%A in ("%LISTING%") do if %%~zA GTR 0 set TASKFOUND=1
del "%LISTING%" >nul 2>&1
if %TASKFOUND%==0 (
  echo no scheduled task "%TASK%"
) else (
  schtasks /delete /tn "%TASK%" /f >nul
  if errorlevel 1 (
    >&2 echo uninstall.cmd: the scheduled task "%TASK%" could not be deleted
    set STATUS=4
  ) else (
    echo deleted the scheduled task "%TASK%"
  )
)

reg query "%EVENTSOURCE%" >nul 2>&1
if errorlevel 1 (
  echo no Event Log source vlmide
) else (
  reg delete "%EVENTSOURCE%" /f >nul
  if errorlevel 1 (
    >&2 echo uninstall.cmd: cannot delete %EVENTSOURCE%; run from an elevated prompt
    set STATUS=3
  ) else (
    echo deleted the Event Log source vlmide
  )
)

if not exist "%TARGET%\" goto nofolder
if not exist "%TARGET%\%LIST%" echo no %LIST% in "%TARGET%": no files of an install to delete
if exist "%TARGET%\%LIST%" for /f "usebackq eol=# delims=" %%F in ("%TARGET%\%LIST%") do call :delete_one "%%F"
call :delete_one vlmide.prom
rem The list goes last, so that a run that could not delete everything can be run again.
if %STATUS%==0 call :delete_one %LIST%

rem The folders install.cmd made, the deepest (the install's folder) first; the record is put back when the folder
rem keeps other files.
set "MADE=%TEMP%\vlmide-uninstall-%RANDOM%.folders.txt"
if not exist "%TARGET%\%FOLDERS%" goto onlytarget
move /y "%TARGET%\%FOLDERS%" "%MADE%" >nul
rmdir "%TARGET%" >nul 2>&1
if exist "%TARGET%\" goto keptrecord
for /f "usebackq eol=# delims=" %%D in ("%MADE%") do call :remove_folder "%%D"
del "%MADE%" >nul 2>&1
exit /b %STATUS%
:keptrecord
move /y "%MADE%" "%TARGET%\%FOLDERS%" >nul
echo left "%TARGET%": it holds other files
exit /b %STATUS%
:onlytarget
rmdir "%TARGET%" >nul 2>&1
if exist "%TARGET%\" echo left "%TARGET%": it holds other files
exit /b %STATUS%

:nofolder
echo no folder "%TARGET%"
exit /b %STATUS%

:delete_one
if not exist "%TARGET%\%~1" exit /b 0
del /f /q "%TARGET%\%~1" >nul 2>&1
if exist "%TARGET%\%~1" goto delete_one_failed
echo deleted %TARGET%\%~1
exit /b 0
:delete_one_failed
>&2 echo uninstall.cmd: cannot delete "%TARGET%\%~1"; if the agent runs, stop it first
set STATUS=2
exit /b 0

:remove_folder
if not exist "%~1\" exit /b 0
rmdir "%~1" >nul 2>&1
if exist "%~1\" exit /b 0
echo removed the folder %~1
exit /b 0

:usage
>&2 echo usage: uninstall.cmd FOLDER
>&2 echo   deletes the Windows service vlmide, the scheduled task "vlmide textfile", the Event Log source vlmide
>&2 echo   and the files install.cmd copied to FOLDER; run it from an elevated prompt with the agent stopped
exit /b 1

rem ---- The Windows service "vlmide" that install.cmd /service registered ----
rem Stopped (the service manager's stop ends the sub-service's worker) and deleted; the service manager deletes its
rem key, Parameters included. Its program is one of the listed files, deleted with them once its process has let
rem go of vlmide.dll.
:service_remove
sc query vlmide >nul 2>&1
if not errorlevel 1 goto service_remove_found
echo no service vlmide
exit /b 0
:service_remove_found
sc query vlmide | find "STOPPED" >nul || sc stop vlmide >nul 2>&1
set "SERVICESTOPPED="
for /l %%I in (1,1,30) do call :service_wait_stopped
if not defined SERVICESTOPPED goto service_stop_timeout
sc delete vlmide >nul
if errorlevel 1 goto service_not_deleted
echo stopped and deleted the service vlmide
set "RELEASED="
if not exist "%TARGET%\vlmide.dll" set RELEASED=1
for /l %%I in (1,1,30) do call :service_wait_released
if not defined RELEASED goto service_still_holds
exit /b 0
:service_stop_timeout
>&2 echo uninstall.cmd: the service vlmide did not stop within 30 s
exit /b 1
:service_not_deleted
>&2 echo uninstall.cmd: the service vlmide could not be deleted
exit /b 1
:service_still_holds
>&2 echo uninstall.cmd: the stopped service vlmide still holds "%TARGET%\vlmide.dll"
exit /b 1

:service_wait_stopped
if defined SERVICESTOPPED exit /b 0
sc query vlmide | find "STOPPED" >nul && set SERVICESTOPPED=1
if not defined SERVICESTOPPED ping -n 2 127.0.0.1 >nul
exit /b 0

:service_wait_released
if defined RELEASED exit /b 0
call :service_open_dll 2>nul
if not defined RELEASED ping -n 2 127.0.0.1 >nul
exit /b 0
:service_open_dll
type nul >>"%TARGET%\vlmide.dll" && set RELEASED=1
exit /b 0
