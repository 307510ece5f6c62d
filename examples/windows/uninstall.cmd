@echo off
rem Undoes install.cmd: deletes the scheduled task "vlmide textfile", the Event Log source "vlmide" and the files
rem install.cmd copied into the folder given on the command line, and the folder when nothing else is left in it;
rem the Windows service "vlmide" too, stopped first, when install.cmd /service registered it.
rem   uninstall.cmd "C:\Program Files\Velmar\Storage Agent"
rem From an elevated prompt, with the agent stopped (it holds vlmide.dll loaded). What is already gone is no
rem failure, so it can be run again. Exit status: 0 done, 1 usage, 2 a file could not be deleted, 3 the
rem registry could not be written, 4 the scheduled task could not be deleted, 5 the service could not be
rem stopped or deleted.
setlocal EnableExtensions
if "%~1"=="" goto usage
if not "%~2"=="" goto usage
set "TARGET=%~f1"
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

for %%F in (vlmide.dll vlstrutl.dll VLMMDISK.dll vlmide-dump.exe vlmide-textfile.cmd vlmide.prom) do (
  if exist "%TARGET%\%%F" (
    del /f /q "%TARGET%\%%F" >nul 2>&1
    if exist "%TARGET%\%%F" (
      >&2 echo uninstall.cmd: cannot delete "%TARGET%\%%F"; if the agent runs, stop it first
      set STATUS=2
    ) else (
      echo deleted %TARGET%\%%F
    )
  )
)
if exist "%TARGET%\" rmdir "%TARGET%" >nul 2>&1
if exist "%TARGET%\" echo left "%TARGET%": it holds other files
exit /b %STATUS%

:usage
>&2 echo usage: uninstall.cmd FOLDER
>&2 echo   deletes the scheduled task "vlmide textfile", the Event Log source vlmide and the files install.cmd
>&2 echo   copied to FOLDER; run it from an elevated prompt with the agent stopped
exit /b 1

rem ---- The Windows service "vlmide" that install.cmd /service registered ----
rem Stopped (the service manager's stop ends the sub-service's worker) and deleted, with its program. The
rem service manager deletes its key, Parameters included.
:service_remove
sc query vlmide >nul 2>&1
if errorlevel 1 (
  echo no service vlmide
  goto service_remove_file
)
sc query vlmide | find "STOPPED" >nul || sc stop vlmide >nul 2>&1
for /l %%I in (1,1,30) do (
  sc query vlmide | find "STOPPED" >nul && goto service_delete
  ping -n 2 127.0.0.1 >nul
)
>&2 echo uninstall.cmd: the service vlmide did not stop within 30 s
exit /b 1
:service_delete
sc delete vlmide >nul
if errorlevel 1 (
  >&2 echo uninstall.cmd: the service vlmide could not be deleted
  exit /b 1
)
echo stopped and deleted the service vlmide
:service_remove_file
if not exist "%TARGET%\vlmide-service.exe" exit /b 0
del /f /q "%TARGET%\vlmide-service.exe" >nul 2>&1
if exist "%TARGET%\vlmide-service.exe" (
  >&2 echo uninstall.cmd: cannot delete "%TARGET%\vlmide-service.exe"
  exit /b 1
)
echo deleted %TARGET%\vlmide-service.exe
exit /b 0
