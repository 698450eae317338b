% text = report_text(kernel_evaluations, objective, seconds)  The three
% report lines a trainer prints after every call.
function text = report_text(kernel_evaluations, objective, seconds)
  text = sprintf(['Number of kernel evaluation is %.0f.\n' ...
                  'Objectve function is %f\n' ...
                  'Elapsed time is %f seconds.\n'], kernel_evaluations, objective, seconds);
end
