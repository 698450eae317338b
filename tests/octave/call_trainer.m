% [outputs, printed] = call_trainer(name, nout, varargin)  Calls the trainer
% `name` with nout outputs (0 to 6) and returns them in a cell with the text
% it printed.
function [outputs, printed] = call_trainer(name, nout, varargin)
  outputs = cell(1, nout);
  f = str2func(name);
  if nout == 0
    printed = evalc('f(varargin{:});');
  else
    printed = evalc('[outputs{:}] = f(varargin{:});');
  end
end
