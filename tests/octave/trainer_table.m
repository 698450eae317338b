% T = trainer_table()  The trainers under test and the argument rules that
% set them apart: the least number of patterns and whether tol may be 0.
function T = trainer_table()
  T = struct('name', {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit'}, ...
             'min_patterns', {1, 1, 2}, ...
             'tol_may_be_zero', {false, false, true});
  T = T(cellfun(@(name) exist(name, 'file') == 3, {T.name}));
end
